#pragma once
// How much the dictionary does: how many places in the stored transcripts the
// current `terms` would still correct (in total, per month and for the most
// effective terms), and how often one wrong form occurs. Read-only; nothing
// is cached between calls.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dictionary {

struct CorrectionPair {
  std::string wrong;
  std::string correct;
};

struct CorrectionCount {
  std::string wrong;
  std::uint64_t count = 0;
  bool operator==(const CorrectionCount&) const = default;
};

// Counts, pair by pair in the given order, the non-overlapping occurrences of
// each wrong form in `text`, masking every counted place (one U+0000 per
// character) so that a shorter form counted later cannot match inside it.
// Only pairs that matched are listed, in the given order. An empty wrong form
// never matches.
std::vector<CorrectionCount> count_corrections(std::string_view text, const std::vector<CorrectionPair>& pairs);

// `count_corrections` for many texts with one list of pairs: the wrong forms
// are found in a single pass over each text, whatever their number, and the
// masking rule is then applied to the places found.
class CorrectionCounter {
 public:
  explicit CorrectionCounter(std::vector<CorrectionPair> pairs);
  std::vector<CorrectionCount> count(std::string_view text) const;

 private:
  static constexpr std::uint32_t no_form = UINT32_MAX;
  std::uint32_t add_state();

  std::vector<CorrectionPair> pairs_;
  bool masks_can_match_ = false;
  std::array<std::uint16_t, 256> class_of_{};
  std::uint32_t classes_ = 0;
  std::vector<std::uint32_t> moves_;    // state * classes_ + class -> state
  std::vector<std::uint32_t> form_at_;  // the form a state ends, or no_form
  std::vector<std::uint32_t> more_;     // next shorter suffix state that ends a form (0: none)
};

struct TermImpact {
  std::string wrong;
  std::string correct;
  std::uint64_t count = 0;
};

struct MonthlyCorrections {
  std::string month;  // "%Y-%m" in local time
  std::uint64_t count = 0;
};

struct DictionaryImpact {
  std::uint64_t terms = 0;
  std::uint64_t corrections = 0;
  std::uint64_t voices = 0;
  std::uint64_t transcripts = 0;
  std::vector<MonthlyCorrections> monthly;  // oldest first, months with corrections only
  std::vector<TermImpact> top;              // at most five, most corrections first
};

// The figures over every transcript of the output folder. Never fails: a
// missing or damaged dictionary counts as no dictionary.
DictionaryImpact dictionary_impact();

// The usable pairs of a parsed dictionary's "terms" (non-empty key, string
// value) in ascending byte order of the keys.
std::vector<CorrectionPair> impact_pairs(const base::json::Ordered& dictionary);

struct TermOccurrences {
  std::uint64_t files = 0;
  std::uint64_t hits = 0;
};

// In how many of the newest transcripts, and how often, `wrong` (trimmed of
// white space) occurs. Fails with the listing's error text.
base::Result<TermOccurrences> count_term_occurrences(std::string_view wrong);

// Member order as the UI reads them; counts are written as unsigned 32-bit
// values (saturated).
void to_json(base::json::Ordered& out, const TermImpact& value);
void to_json(base::json::Ordered& out, const MonthlyCorrections& value);
void to_json(base::json::Ordered& out, const DictionaryImpact& value);
void to_json(base::json::Ordered& out, const TermOccurrences& value);

}  // namespace dictionary
