#pragma once
// The small speaker operations around one meeting's transcript: naming a
// speaker in the text, the spans where each speaker can be heard, the names
// used for participants so far, and the web backend's name suggestions.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace speakers {

struct SpeakerSampleSpan {
  double start = 0;
  double end = 0;
  std::optional<std::string> text;
};

// {start, end[, text]}: `text` left out when absent.
base::json::Ordered to_json(const SpeakerSampleSpan& span);
// From {start, end, text?} (text may be missing or null) or [start, end] /
// [start, end, text]; an error text otherwise.
base::Result<SpeakerSampleSpan> read_span(const base::json::Ordered& value);

struct ParticipantCount {
  std::string name;
  std::uint32_t count = 0;
};
// {count, name}: keys in byte order.
base::json::Ordered to_json(const ParticipantCount& row);

using SpeakerSamples = std::map<std::string, std::vector<SpeakerSampleSpan>>;

// `text` with every line that begins with `old_name` + ":" given `new_name`
// instead (both trimmed); lines split at "\n" only, so "\r" and a trailing
// line break stay.
std::string rename_speaker_lines(std::string_view text, std::string_view old_name, std::string_view new_name);

// Renames in the transcript file (which must lie in the output folder) and
// answers the text after the change; writes nothing when there is nothing to
// rename.
base::Result<std::string> rename_speaker_in_transcript(const std::string& path, const std::string& old_name,
                                                       const std::string& new_name);

// The spans of `speaker_samples_<ts>.json` beside the first of the two paths
// whose stamp leads to a readable, well-formed file; {} when none does. Spans
// with a negative start or an end not after the start are dropped, and
// labels left without spans.
SpeakerSamples read_speaker_samples(const std::optional<std::string>& embeddings_path,
                                    const std::optional<std::string>& transcript_path);

// Participant names over all stored meetings (trimmed; labels and empty names
// skipped), most used first, ties in byte order.
std::vector<ParticipantCount> list_named_participants();

// Asks the web backend to name the transcript's speakers: label → name, or
// an empty error text on any failure. The transcript is taken, not copied
// (it may be megabytes long).
base::Result<std::map<std::string, std::string>> identify_speakers(std::string transcript);

}  // namespace speakers
