#pragma once
// Text tests on speaker labels and participant names, shared with the custom
// dictionary.
#include <string>
#include <string_view>

namespace speakers {

// True when `text`, trimmed of white space, is "SPEAKER_" followed by one or
// more ASCII digits and nothing else: a label the diariser gave, not a name.
bool is_speaker_label(std::string_view text);

// `name` without one trailing honorific (さん, くん, 君, ちゃん, さま, 様, 氏,
// tested in that order). Nothing else changes; no trimming.
std::string strip_honorific(std::string_view name);

}  // namespace speakers
