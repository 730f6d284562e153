#include "dictionary/impact.hpp"

#include <string.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/stats_inputs.hpp"
#include "store/meeting_store.hpp"

namespace dictionary {

namespace {

using base::json::Ordered;

// Start of the first occurrence of `needle` at or after `from`, or npos.
// glibc's memmem compares byte pairs, which is far quicker than a search for
// the first byte on Japanese text, where most characters share a lead byte.
std::size_t find_from(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return hit ? static_cast<const char*>(hit) - haystack.data() : std::string_view::npos;
}

std::uint64_t count_occurrences(std::string_view text, std::string_view needle) {
  std::uint64_t n = 0;
  for (std::size_t pos = find_from(text, needle, 0); pos != std::string_view::npos;
       pos = find_from(text, needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::uint32_t u32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)); }

}  // namespace

namespace {

// The masking rule as written: pair by pair, each counted place replaced in a
// working copy by one U+0000 per character. Only a wrong form that itself
// holds U+0000 can match a mask, so only such a dictionary needs this pass.
std::vector<CorrectionCount> count_by_masking(std::string_view text, const std::vector<CorrectionPair>& pairs) {
  std::vector<CorrectionCount> counts;
  // The working copy is made only once something has to be masked.
  std::string work;
  std::string next;
  std::string_view current = text;
  for (const auto& pair : pairs) {
    const std::string_view wrong = pair.wrong;
    if (wrong.empty()) continue;
    std::size_t pos = find_from(current, wrong, 0);
    if (pos == std::string_view::npos) continue;
    const std::size_t mask = base::utf8::count_scalars(wrong);
    next.clear();
    next.reserve(current.size());
    std::size_t done = 0;
    std::uint64_t n = 0;
    while (pos != std::string_view::npos) {
      next.append(current, done, pos - done);
      next.append(mask, '\0');
      done = pos + wrong.size();
      ++n;
      pos = find_from(current, wrong, done);
    }
    next.append(current, done);
    work.swap(next);
    current = work;
    counts.push_back({pair.wrong, n});
  }
  return counts;
}

}  // namespace

// Every wrong form in one automaton over bytes (Aho-Corasick). Bytes no form
// uses share one class, which keeps the move table small for Japanese text.
CorrectionCounter::CorrectionCounter(std::vector<CorrectionPair> pairs) : pairs_(std::move(pairs)) {
  for (const auto& p : pairs_) {
    if (p.wrong.find('\0') != std::string::npos) masks_can_match_ = true;
  }
  if (masks_can_match_) return;
  class_of_.fill(0);
  classes_ = 1;
  for (const auto& p : pairs_) {
    for (unsigned char b : p.wrong) {
      if (class_of_[b] == 0) class_of_[b] = static_cast<std::uint16_t>(classes_++);
    }
  }
  add_state();
  for (std::uint32_t form = 0; form < pairs_.size(); ++form) {
    const std::string& wrong = pairs_[form].wrong;
    if (wrong.empty()) continue;
    std::uint32_t at = 0;
    for (unsigned char b : wrong) {
      const std::size_t slot = at * classes_ + class_of_[b];
      if (moves_[slot] == 0) {
        const std::uint32_t made = add_state();
        moves_[slot] = made;
      }
      at = moves_[slot];
    }
    if (form_at_[at] == no_form) form_at_[at] = form;  // a repeated form counts under its first pair
  }
  // Breadth first: a state's missing moves are those of its longest proper
  // suffix that is a state; `more_` links a state to the next shorter suffix
  // that ends a form, so every form ending at a byte is found.
  std::vector<std::uint32_t> fail(form_at_.size(), 0);
  std::vector<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < classes_; ++c) {
    if (moves_[c] != 0) queue.push_back(moves_[c]);
  }
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::uint32_t s = queue[q];
    const std::uint32_t f = fail[s];
    more_[s] = form_at_[f] != no_form ? f : more_[f];
    for (std::uint32_t c = 0; c < classes_; ++c) {
      std::uint32_t& next = moves_[s * classes_ + c];
      if (next != 0) {
        fail[next] = moves_[f * classes_ + c];
        queue.push_back(next);
      } else {
        next = moves_[f * classes_ + c];
      }
    }
  }
}

std::uint32_t CorrectionCounter::add_state() {
  moves_.resize(moves_.size() + classes_, 0);
  form_at_.push_back(no_form);
  more_.push_back(0);
  return static_cast<std::uint32_t>(form_at_.size() - 1);
}

std::vector<CorrectionCount> CorrectionCounter::count(std::string_view text) const {
  if (masks_can_match_) return count_by_masking(text, pairs_);
  // Every place of every form, by form, each form's places left to right.
  std::vector<std::vector<std::size_t>> starts(pairs_.size());
  bool any = false;
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    state = moves_[state * classes_ + class_of_[static_cast<unsigned char>(text[i])]];
    for (std::uint32_t s = form_at_[state] != no_form ? state : more_[state]; s != 0; s = more_[s]) {
      const std::uint32_t form = form_at_[s];
      starts[form].push_back(i + 1 - pairs_[form].wrong.size());
      any = true;
    }
  }
  std::vector<CorrectionCount> counts;
  if (!any) return counts;
  // Then the masking rule on those places: forms in the given order, each
  // taking its places left to right that neither overlap its own last one nor
  // touch a place an earlier form took.
  std::vector<std::uint8_t> masked(text.size(), 0);
  for (std::size_t form = 0; form < pairs_.size(); ++form) {
    if (starts[form].empty()) continue;
    const std::size_t length = pairs_[form].wrong.size();
    std::size_t free_from = 0;
    std::uint64_t n = 0;
    for (const std::size_t start : starts[form]) {
      if (start < free_from) continue;
      const auto* first = masked.data() + start;
      if (std::find(first, first + length, std::uint8_t{1}) != first + length) continue;
      std::fill(masked.begin() + start, masked.begin() + start + length, std::uint8_t{1});
      free_from = start + length;
      ++n;
    }
    if (n > 0) counts.push_back({pairs_[form].wrong, n});
  }
  return counts;
}

std::vector<CorrectionCount> count_corrections(std::string_view text, const std::vector<CorrectionPair>& pairs) {
  return CorrectionCounter(pairs).count(text);
}

std::vector<CorrectionPair> impact_pairs(const Ordered& dictionary) {
  std::vector<CorrectionPair> pairs;
  if (!dictionary.is_object()) return pairs;
  const auto terms = dictionary.find("terms");
  if (terms == dictionary.end() || !terms->is_object()) return pairs;
  for (const auto& [wrong, correct] : terms->items()) {
    if (!wrong.empty() && correct.is_string()) pairs.push_back({wrong, correct.get<std::string>()});
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.wrong < b.wrong; });
  return pairs;
}

DictionaryImpact dictionary_impact() {
  DictionaryImpact impact;
  const auto dictionary = read_json_value(dictionary_path());
  const auto pairs = dictionary ? impact_pairs(*dictionary) : std::vector<CorrectionPair>{};
  impact.terms = pairs.size();
  if (const auto profiles = read_speaker_profiles(); profiles && profiles->is_object()) {
    impact.voices = profiles->size();
  }

  // Longest wrong form first, so that a form inside a longer one is not
  // counted where the longer one applies; equal lengths keep the key order.
  auto ordered = pairs;
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return base::utf8::count_scalars(a.wrong) > base::utf8::count_scalars(b.wrong);
  });

  const CorrectionCounter counter(std::move(ordered));
  std::map<std::string, std::uint64_t> per_key;
  std::map<std::string, std::uint64_t> per_month;
  for_each_transcript([&](TranscriptText& file) {
    ++impact.transcripts;
    std::uint64_t corrections = 0;
    for (const auto& [wrong, count] : counter.count(file.text)) {
      per_key[wrong] += count;
      corrections += count;
    }
    impact.corrections += corrections;
    if (corrections == 0) return;
    if (auto month = local_month(file.modified)) per_month[*month] += corrections;
  });

  for (const auto& pair : pairs) {
    if (auto total = per_key.find(pair.wrong); total != per_key.end()) {
      impact.top.push_back({pair.wrong, pair.correct, total->second});
    }
  }
  std::stable_sort(impact.top.begin(), impact.top.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  if (impact.top.size() > 5) impact.top.resize(5);
  for (const auto& [month, count] : per_month) impact.monthly.push_back({month, count});
  return impact;
}

base::Result<TermOccurrences> count_term_occurrences(std::string_view wrong) {
  const std::string_view form = base::text::trim_white_space(wrong);
  TermOccurrences found;
  if (form.empty()) return found;
  auto texts = store::read_all_transcripts();
  if (!texts) return base::err(texts.error());
  for (const auto& text : *texts) {
    if (const auto n = count_occurrences(text, form); n > 0) {
      ++found.files;
      found.hits += n;
    }
  }
  return found;
}

void to_json(Ordered& out, const TermImpact& value) {
  out = Ordered::object();
  out["wrong"] = value.wrong;
  out["correct"] = value.correct;
  out["count"] = u32(value.count);
}

void to_json(Ordered& out, const MonthlyCorrections& value) {
  out = Ordered::object();
  out["month"] = value.month;
  out["count"] = u32(value.count);
}

void to_json(Ordered& out, const DictionaryImpact& value) {
  out = Ordered::object();
  out["terms"] = u32(value.terms);
  out["corrections"] = u32(value.corrections);
  out["voices"] = u32(value.voices);
  out["transcripts"] = u32(value.transcripts);
  out["monthly"] = value.monthly;
  out["top"] = value.top;
}

void to_json(Ordered& out, const TermOccurrences& value) {
  out = Ordered::object();
  out["files"] = value.files;
  out["hits"] = value.hits;
}

}  // namespace dictionary
