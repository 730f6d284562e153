#include "dictionary/kanji_suggest.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/stats_inputs.hpp"
#include "speakers/labels.hpp"
#include "store/settings.hpp"

namespace dictionary {

namespace {

using base::json::Ordered;

// Forms shorter than this never yield suggestions: one wrong character in a
// two-character form is too often a different word.
constexpr std::size_t min_form_length = 3;
// A position where this many different characters stand is noise, not a
// misspelling.
constexpr std::size_t max_slot_variety = 8;
constexpr std::uint64_t max_wrong_count = 60;
constexpr std::uint64_t correct_to_wrong_ratio = 5;
constexpr std::uint64_t min_person_wrong_count = 3;
// Particles, other common kana and the two punctuation marks: in the first
// position they are a neighbouring word, not part of the name.
constexpr std::u32string_view not_a_first_character = U"のはがでとにへもをやてうんかねよさこそあどっ、。";

bool ignored_in_slot(char32_t c) { return c == U'、' || c == U'。' || base::text::is_white_space(c); }
bool is_kanji(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

void append_chars(std::u32string& out, std::string_view utf8) {
  for (std::size_t pos = 0; pos < utf8.size();) {
    if (auto c = base::utf8::decode(utf8, pos)) out.push_back(*c);
  }
}

std::u32string to_chars(std::string_view utf8) {
  std::u32string out;
  out.reserve(base::utf8::count_scalars(utf8));
  append_chars(out, utf8);
  return out;
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) base::utf8::append(out, c);
  return out;
}

// The characters seen in one position and how often each stood there.
class SlotCounts {
 public:
  void add(char32_t c) {
    for (auto& [seen, n] : counts_) {
      if (seen == c) {
        ++n;
        return;
      }
    }
    counts_.emplace_back(c, 1);
  }
  std::size_t variety() const { return counts_.size(); }
  const std::vector<std::pair<char32_t, std::uint64_t>>& counts() const { return counts_; }

 private:
  std::vector<std::pair<char32_t, std::uint64_t>> counts_;
};

using Proposals = std::map<std::string, KanjiSuggestion>;

// Puts the variants of one position that pass every test into the
// proposals; of two proposals for one wrong form the one whose known form
// occurs more often stays (the earlier one on a tie).
void propose(const KnownForm& form, std::u32string_view k, std::size_t slot, const SlotCounts& slot_counts,
             std::uint64_t correct_count, const std::set<std::string>& existing_wrong, Proposals& proposals) {
  const std::size_t variety = slot_counts.variety();
  if (variety == 0 || variety >= max_slot_variety) return;
  const std::string correct_bare = speakers::strip_honorific(form.text);
  for (const auto& [c, wrong_count] : slot_counts.counts()) {
    if (c == k[slot]) continue;
    std::u32string variant(k);
    variant[slot] = c;
    std::string wrong = to_utf8(variant);
    if (existing_wrong.contains(wrong)) continue;
    if (wrong_count > max_wrong_count) continue;
    if (correct_count < correct_to_wrong_ratio * wrong_count) continue;
    if (std::none_of(variant.begin(), variant.end(), is_kanji)) continue;
    if (slot == 0 && not_a_first_character.find(c) != std::u32string_view::npos) continue;
    if (speakers::strip_honorific(wrong) == correct_bare) continue;
    if (form.person_like && wrong_count < min_person_wrong_count) continue;
    KanjiSuggestion suggestion{wrong,         form.text, wrong_count, correct_count, static_cast<std::uint32_t>(variety),
                               form.person_like};
    auto [it, added] = proposals.try_emplace(std::move(wrong), suggestion);
    if (!added && it->second.correct_count < correct_count) it->second = std::move(suggestion);
  }
}

std::vector<KanjiSuggestion> sorted_proposals(Proposals& proposals) {
  std::vector<KanjiSuggestion> out;
  out.reserve(proposals.size());
  for (auto& [wrong, suggestion] : proposals) out.push_back(std::move(suggestion));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.wrong_count != b.wrong_count) return a.wrong_count > b.wrong_count;
    if (a.slot_variety != b.slot_variety) return a.slot_variety < b.slot_variety;
    return a.wrong < b.wrong;
  });
  return out;
}

// Where each character of the known forms stands in the text: a frequency
// count of every form character, then the positions of only those
// characters that serve as anchors (the rarest one or two of each form).
class CharIndex {
 public:
  CharIndex(std::u32string_view text, const std::vector<std::u32string>& forms) : id_of_(table_size, -1) {
    for (const auto& form : forms) {
      for (char32_t c : form) {
        if (id(c) < 0) assign(c);
      }
    }
    frequency_.assign(next_id_, 0);
    for (char32_t c : text) {
      if (const int i = id(c); i >= 0) ++frequency_[i];
    }
  }

  std::uint64_t frequency(char32_t c) const { return frequency_[id(c)]; }

  void want_positions(char32_t c) { wanted_.push_back(id(c)); }

  // One pass over the text collecting the positions of every wanted
  // character, ascending.
  void collect(std::u32string_view text) {
    std::vector<char> wanted(next_id_, 0);
    for (int i : wanted_) wanted[i] = 1;
    positions_.assign(next_id_, {});
    for (int i = 0; i < next_id_; ++i) {
      if (wanted[i]) positions_[i].reserve(frequency_[i]);
    }
    for (std::size_t p = 0; p < text.size(); ++p) {
      if (const int i = id(text[p]); i >= 0 && wanted[i]) positions_[i].push_back(static_cast<std::uint32_t>(p));
    }
  }

  const std::vector<std::uint32_t>& positions(char32_t c) const { return positions_[id(c)]; }

 private:
  static constexpr char32_t table_size = 0x110000;

  int id(char32_t c) const {
    if (c < table_size) return id_of_[c];
    auto it = beyond_.find(c);
    return it == beyond_.end() ? -1 : it->second;
  }
  void assign(char32_t c) {
    if (c < table_size) {
      id_of_[c] = next_id_++;
    } else {
      beyond_.emplace(c, next_id_++);
    }
  }

  std::vector<int> id_of_;
  std::unordered_map<char32_t, int> beyond_;  // not Unicode scalar values; kept so nothing is lost
  int next_id_ = 0;
  std::vector<std::uint64_t> frequency_;
  std::vector<int> wanted_;
  std::vector<std::vector<std::uint32_t>> positions_;
};

// The position of the rarest character of `k`, leaving out `skip`.
std::size_t rarest(const CharIndex& index, std::u32string_view k, std::size_t skip) {
  std::size_t best = k.size();
  for (std::size_t j = 0; j < k.size(); ++j) {
    if (j == skip) continue;
    if (best == k.size() || index.frequency(k[j]) < index.frequency(k[best])) best = j;
  }
  return best;
}

}  // namespace

void sort_known_forms(std::vector<KnownForm>& forms) {
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) {
    if (a.text != b.text) return a.text < b.text;
    return a.person_like && !b.person_like;
  });
  forms.erase(std::unique(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.text == b.text; }),
              forms.end());
}

std::vector<KanjiSuggestion> build_kanji_suggestions_direct(std::u32string_view x, const std::vector<KnownForm>& forms,
                                                            const std::set<std::string>& existing_wrong) {
  Proposals proposals;
  const std::size_t length = x.size();
  for (const auto& form : forms) {
    const std::u32string k = to_chars(form.text);
    const std::size_t n = k.size();
    if (n < min_form_length || n > length) continue;
    std::uint64_t correct_count = 0;
    for (std::size_t s = 0; s + n <= length;) {
      if (x.substr(s, n) == k) {
        ++correct_count;
        s += n;
      } else {
        ++s;
      }
    }
    if (correct_count == 0) continue;
    for (std::size_t slot = 0; slot < n; ++slot) {
      SlotCounts counts;
      for (std::size_t s = 0; s + n <= length; ++s) {
        bool match = true;
        for (std::size_t j = 0; j < n && match; ++j) match = j == slot || x[s + j] == k[j];
        if (match && !ignored_in_slot(x[s + slot])) counts.add(x[s + slot]);
      }
      propose(form, k, slot, counts, correct_count, existing_wrong, proposals);
    }
  }
  return sorted_proposals(proposals);
}

std::vector<KanjiSuggestion> build_kanji_suggestions(std::u32string_view x, const std::vector<KnownForm>& forms,
                                                     const std::set<std::string>& existing_wrong) {
  // Positions are kept in 32 bits; a text of more characters than that
  // (16 GB in memory) takes the plain scan.
  if (x.size() > std::numeric_limits<std::uint32_t>::max()) {
    return build_kanji_suggestions_direct(x, forms, existing_wrong);
  }
  const std::size_t length = x.size();
  std::vector<std::u32string> chars;
  for (const auto& form : forms) {
    std::u32string k = to_chars(form.text);
    const bool usable = k.size() >= min_form_length && k.size() <= length;
    chars.push_back(usable ? std::move(k) : std::u32string());
  }
  CharIndex index(x, chars);
  // A window that matches a form in every position but `slot` holds every
  // other character of the form where the form has it, so the positions of
  // the rarest other character name all candidate windows.
  for (const auto& k : chars) {
    if (k.empty()) continue;
    const std::size_t first = rarest(index, k, k.size());
    index.want_positions(k[first]);
    index.want_positions(k[rarest(index, k, first)]);
  }
  index.collect(x);

  const auto matches_except = [&](std::u32string_view k, std::size_t s, std::size_t slot) {
    for (std::size_t j = 0; j < k.size(); ++j) {
      if (j != slot && x[s + j] != k[j]) return false;
    }
    return true;
  };
  // Candidate window starts from the anchor's positions, ascending.
  const auto for_each_start = [&](std::u32string_view k, std::size_t anchor, auto&& fn) {
    for (std::uint32_t p : index.positions(k[anchor])) {
      if (p < anchor) continue;
      const std::size_t s = p - anchor;
      if (s + k.size() > length) break;
      if (!fn(s)) break;
    }
  };

  Proposals proposals;
  for (std::size_t f = 0; f < forms.size(); ++f) {
    const std::u32string& k = chars[f];
    if (k.empty()) continue;
    const std::size_t n = k.size();
    const std::size_t first = rarest(index, k, n);
    std::uint64_t correct_count = 0;
    std::size_t free_from = 0;
    for_each_start(k, first, [&](std::size_t s) {
      if (s >= free_from && matches_except(k, s, n)) {
        ++correct_count;
        free_from = s + n;
      }
      return true;
    });
    if (correct_count == 0) continue;
    for (std::size_t slot = 0; slot < n; ++slot) {
      SlotCounts counts;
      for_each_start(k, slot == first ? rarest(index, k, first) : first, [&](std::size_t s) {
        if (!matches_except(k, s, slot) || ignored_in_slot(x[s + slot])) return true;
        counts.add(x[s + slot]);
        // The slot is dropped at this many characters whatever follows.
        return counts.variety() < max_slot_variety;
      });
      propose(forms[f], k, slot, counts, correct_count, existing_wrong, proposals);
    }
  }
  return sorted_proposals(proposals);
}

std::vector<KanjiSuggestion> suggest_dictionary_kanji() {
  std::vector<KnownForm> forms;
  std::set<std::string> existing_wrong;
  if (const auto dictionary = read_json_value(dictionary_path()); dictionary && dictionary->is_object()) {
    if (const auto terms = dictionary->find("terms"); terms != dictionary->end() && terms->is_object()) {
      for (const auto& [wrong, correct] : terms->items()) {
        existing_wrong.insert(wrong);
        if (!correct.is_string()) continue;
        std::string text = correct.get<std::string>();
        if (text.empty()) continue;
        const bool honorific = speakers::strip_honorific(text) != text;
        forms.push_back({std::move(text), honorific});
      }
    }
  }
  if (const auto profiles = read_speaker_profiles(); profiles && profiles->is_object()) {
    for (const auto& [name, profile] : profiles->items()) forms.push_back({name, true});
  }
  if (const auto settings = store::load_settings()) {
    std::string_view rest = settings->default_participants;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::size_t touten = rest.find("、");
      const std::size_t cut = std::min(comma, touten);
      const std::string_view part = base::text::trim_white_space(rest.substr(0, cut));
      if (!part.empty()) forms.push_back({std::string(part), true});
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + (cut == comma ? 1 : std::string_view("、").size()));
    }
  }
  sort_known_forms(forms);

  // Each file is decoded straight into the one sequence of characters. The
  // room reserved (a character per byte) is an upper bound that is mostly
  // never touched, so only the characters themselves take memory.
  std::u32string text;
  text.reserve(transcript_bytes_listed() + 4096);
  for_each_transcript([&](TranscriptText& file) {
    append_chars(text, file.text);
    text.push_back(U'\n');
  });
  return build_kanji_suggestions(text, forms, existing_wrong);
}

void to_json(Ordered& out, const KanjiSuggestion& value) {
  const auto u32 = [](std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)); };
  out = Ordered::object();
  out["wrong"] = value.wrong;
  out["correct"] = value.correct;
  out["wrong_count"] = u32(value.wrong_count);
  out["correct_count"] = u32(value.correct_count);
  out["slot_variety"] = value.slot_variety;
  out["person_like"] = value.person_like;
}

}  // namespace dictionary
