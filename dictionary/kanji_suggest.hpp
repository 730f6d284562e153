#pragma once
// Kanji spelling suggestions: places in the transcripts that match a known
// correct form in every character but one, counted per position, and the
// frequent variants proposed as new dictionary pairs (variant -> known form).
// Read-only; nothing is cached between calls.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace dictionary {

struct KanjiSuggestion {
  std::string wrong;    // the known form with one character replaced
  std::string correct;  // the known form
  std::uint64_t wrong_count = 0;    // windows with the variant in that position (overlapping)
  std::uint64_t correct_count = 0;  // non-overlapping occurrences of the known form
  std::uint32_t slot_variety = 0;   // distinct characters seen in that position
  bool person_like = false;
  bool operator==(const KanjiSuggestion&) const = default;
};

// A correct form the suggestions are built around; `person_like` when it is
// a person's name or carries an honorific.
struct KnownForm {
  std::string text;
  bool person_like = false;
};

// Sorts by text (byte order), person-like first among equal texts, and keeps
// each text once: flagged when any of its sources flagged it.
void sort_known_forms(std::vector<KnownForm>& forms);

// The suggestions for `text` (its characters), the known forms (sorted, one
// per text) and the wrong forms already in the dictionary. Sorted by
// wrong_count (highest first), then slot_variety (lowest first), then wrong.
// Windows are found through an index of the rarest characters, built once.
std::vector<KanjiSuggestion> build_kanji_suggestions(std::u32string_view text, const std::vector<KnownForm>& forms,
                                                     const std::set<std::string>& existing_wrong);

// The same answer by the plain scan of every start position for every form
// and position; kept to check the indexed search against.
std::vector<KanjiSuggestion> build_kanji_suggestions_direct(std::u32string_view text,
                                                            const std::vector<KnownForm>& forms,
                                                            const std::set<std::string>& existing_wrong);

// The command: known forms from the dictionary's `terms`, the enrolled
// voices and the default participants; the text of every transcript of the
// output folder. Never fails.
std::vector<KanjiSuggestion> suggest_dictionary_kanji();

// Counts are written as unsigned 32-bit values (saturated).
void to_json(base::json::Ordered& out, const KanjiSuggestion& value);

}  // namespace dictionary
