// The dictionary's figures and kanji suggestions over a synthetic output
// folder of 1,000 transcripts of about 100 KB with 200 dictionary pairs: time
// and peak memory of each command, each run in a child process of its own.
// `dictionary_impact` is compared with one multi-pattern pass over each text
// (an Aho-Corasick automaton of every wrong form, counting the places that do
// not overlap), read from the same files in the same single walk of the
// folder as the command, and again with both sides on texts already in
// memory. The kanji suggestions are timed
// whole, and the plain scan is compared with the indexed search on a part of
// the folder (checking that both give the same answer), from which the plain
// scan's time for the whole folder is estimated.
// Usage: dictionary_stats_bench [repeats] (default 3) [transcripts] (default 1000).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/spool_fixture.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/impact.hpp"
#include "dictionary/kanji_suggest.hpp"
#include "dictionary/stats_inputs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int pair_count = 200;
constexpr std::size_t transcript_bytes = 100 * 1000;

const std::vector<std::string> kanji = {
    "佐", "藤", "田", "中", "山", "本", "鈴", "木", "高", "橋", "小", "林", "渡", "辺", "伊", "加", "吉", "松",
    "井", "上", "森", "石", "川", "清", "水", "村", "野", "原", "斎", "池", "谷", "長", "岡", "島", "村", "前",
    "営", "業", "開", "発", "総", "務", "経", "理", "企", "画", "製", "品", "設", "計", "部", "課", "室", "所"};
const std::vector<std::string> katakana = {"ア", "イ", "ク", "ケ", "サ", "シ", "ス", "タ", "テ", "ト", "ナ",
                                           "ニ", "ハ", "フ", "マ", "ミ", "ム", "ラ", "リ", "ル", "レ", "ロ"};
const std::vector<std::string> filler = {
    "です", "ます", "会議", "確認しました", "について", "よろしくお願いします", "そうですね", "見積もり", "日程",
    "資料", "来週", "プロジェクト", "の", "は", "が", "を", "に", "で", "と", "も", "進捗", "予算", "担当",
    "検討します", "ありがとうございます", "はい", "ええ", "それで", "次に", "課題", "共有", "報告", "、"};

std::string pick(std::mt19937& r, const std::vector<std::string>& from) { return from[r() % from.size()]; }

struct Corpus {
  std::vector<dictionary::CorrectionPair> pairs;  // key order
};

// 200 pairs: a katakana mishearing of 3 to 6 characters -> a kanji name or
// term of 3 to 4 characters, some with an honorific.
Corpus make_pairs(std::mt19937& r) {
  Corpus c;
  std::set<std::string> keys;
  while (c.pairs.size() < pair_count) {
    std::string wrong;
    for (int i = 0, n = 3 + static_cast<int>(r() % 4); i < n; ++i) wrong += pick(r, katakana);
    if (!keys.insert(wrong).second) continue;
    std::string correct;
    for (int i = 0, n = 3 + static_cast<int>(r() % 2); i < n; ++i) correct += pick(r, kanji);
    if (r() % 4 == 0) correct += "さん";
    c.pairs.push_back({wrong, correct});
  }
  std::sort(c.pairs.begin(), c.pairs.end(), [](const auto& a, const auto& b) { return a.wrong < b.wrong; });
  return c;
}

// One transcript of about 100 KB: lines of a speaker label and filler with
// the correct forms, their mishearings and one-kanji variants among it.
std::string make_transcript(std::mt19937& r, const Corpus& c) {
  std::string text;
  while (text.size() < transcript_bytes) {
    text += fmt::format("SPEAKER_0{}: ", r() % 4);
    for (int t = 0, n = 5 + static_cast<int>(r() % 8); t < n; ++t) {
      const auto roll = r() % 1000;
      const auto& pair = c.pairs[r() % c.pairs.size()];
      if (roll < 150) {
        text += pair.correct;
      } else if (roll < 170) {
        text += pair.wrong;
      } else if (roll < 173) {
        // The same form with its first kanji replaced.
        std::size_t pos = 0;
        base::utf8::decode(pair.correct, pos);
        text += pick(r, kanji) + pair.correct.substr(pos);
      } else {
        text += pick(r, filler);
      }
    }
    text += "。\n";
  }
  return text;
}

void write_dictionary(const Corpus& c) {
  dictionary::DictionaryData data;
  for (const auto& p : c.pairs) data.terms[p.wrong] = p.correct;
  if (!dictionary::write_dictionary_file(data)) std::fprintf(stderr, "cannot write the dictionary\n");
}

// The same files the commands read, in the same way (name, size, UTF-8).
std::vector<fs::path> transcript_paths() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(base::paths::output_dir())) {
    const std::string name = e.path().filename().string();
    if (name.size() > 10 && name.starts_with("transcript_") && name.ends_with(".txt")) out.push_back(e.path());
  }
  return out;
}

std::vector<dictionary::CorrectionPair> longest_first(std::vector<dictionary::CorrectionPair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return base::utf8::count_scalars(a.wrong) > base::utf8::count_scalars(b.wrong);
  });
  return pairs;
}

// The baseline's search: every wrong form found in one pass over the text by
// an Aho-Corasick automaton over bytes (UTF-8 forms match only on character
// boundaries of valid text), as a table of the bytes the forms use. A place
// is counted where a form ends and the walk starts afresh after it, so the
// places counted do not overlap, as the command's do not.
class MultiPattern {
 public:
  explicit MultiPattern(const std::vector<dictionary::CorrectionPair>& pairs) {
    std::fill(std::begin(class_of_), std::end(class_of_), 0);
    for (const auto& p : pairs)
      for (unsigned char b : p.wrong)
        if (class_of_[b] == 0) class_of_[b] = ++classes_;
    ++classes_;  // class 0: every byte no form uses
    // The trie.
    add_state();
    for (const auto& p : pairs) {
      if (p.wrong.empty()) continue;
      std::uint32_t at = 0;
      for (unsigned char b : p.wrong) {
        std::uint32_t& next = goto_[at * classes_ + class_of_[b]];
        if (next == 0) {
          const std::uint32_t made = add_state();
          goto_[at * classes_ + class_of_[b]] = made;
        }
        at = goto_[at * classes_ + class_of_[b]];
      }
      ends_[at] = 1;
    }
    // Breadth first: the missing moves of each state are those of its
    // longest proper suffix that is a state, and it ends a form when that does.
    std::vector<std::uint32_t> fail(ends_.size(), 0), queue;
    for (std::uint32_t c = 0; c < classes_; ++c)
      if (goto_[c] != 0) queue.push_back(goto_[c]);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t s = queue[q];
      ends_[s] |= ends_[fail[s]];
      for (std::uint32_t c = 0; c < classes_; ++c) {
        std::uint32_t& next = goto_[s * classes_ + c];
        if (next != 0) {
          fail[next] = goto_[fail[s] * classes_ + c];
          queue.push_back(next);
        } else {
          next = goto_[fail[s] * classes_ + c];
        }
      }
    }
  }

  std::uint64_t count(std::string_view text) const {
    std::uint64_t hits = 0;
    std::uint32_t state = 0;
    for (unsigned char b : text) {
      state = goto_[state * classes_ + class_of_[b]];
      if (ends_[state]) {
        ++hits;
        state = 0;
      }
    }
    return hits;
  }

 private:
  std::uint32_t add_state() {
    goto_.resize(goto_.size() + classes_, 0);
    ends_.push_back(0);
    return static_cast<std::uint32_t>(ends_.size() - 1);
  }
  std::uint8_t class_of_[256];
  std::uint32_t classes_ = 0;
  std::vector<std::uint32_t> goto_;
  std::vector<std::uint8_t> ends_;
};

// The baseline of the whole command, in the command's single pass: the
// output folder listed once, each transcript-named file's size looked up,
// read and checked as it is met, then one multi-pattern pass over it.
std::uint64_t listing_pass(const std::vector<dictionary::CorrectionPair>& pairs) {
  const MultiPattern forms(pairs);
  std::uint64_t hits = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base::paths::output_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 10 || !name.starts_with("transcript_") || !name.ends_with(".txt")) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0 ||
        static_cast<std::uintmax_t>(st.st_size) > dictionary::stats_transcript_max_bytes)
      continue;
    auto text = base::fs::read_file(it->path());
    if (text && base::utf8::is_valid(*text)) hits += forms.count(*text);
  }
  return hits;
}

std::vector<std::string> read_all(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) {
    auto text = base::fs::read_file(p);
    if (text && text->size() <= 400000 && base::utf8::is_valid(*text)) texts.push_back(std::move(*text));
  }
  return texts;
}

// Runs `body` (which returns the seconds of its timed part, or a negative
// number when its answer was wrong) in a child, which then fails; the
// child's peak resident size is its own.
template <class Body>
bench::Run in_child(Body&& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {0, 0, 1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double seconds = body();
    const bool ok = seconds >= 0 && ::write(fds[1], &seconds, sizeof seconds) == sizeof seconds;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  double seconds = 0;
  const bool got = ::read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {seconds, ru.ru_maxrss, got ? code : 1};
}

template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class Ours, class Base>
std::pair<bench::Run, bench::Run> alternate(int repeats, Ours&& ours, Base&& base) {
  std::vector<bench::Run> a, b;
  for (int i = 0; i < repeats; ++i) {
    if (i % 2 == 0) {
      a.push_back(in_child(ours));
      b.push_back(in_child(base));
    } else {
      b.push_back(in_child(base));
      a.push_back(in_child(ours));
    }
  }
  return {bench::median(a), bench::median(b)};
}

void print_run(const char* what, const bench::Run& run, int repeats) {
  std::printf("%-44s median %7.2f s of %d, peak RSS %7.1f MB%s\n", what, run.seconds, repeats, run.maxRssKiB / 1024.0,
              run.status ? " (FAILED)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int transcripts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  std::string pattern = (fs::temp_directory_path() / "quellon-dictstats-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  ::setenv("QUELLON_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("QUELLON_DEV_ROOT", (root / "dev").c_str(), 1);

  std::mt19937 random(2026);
  const Corpus corpus = make_pairs(random);
  write_dictionary(corpus);
  std::uint64_t total = 0;
  for (int i = 0; i < transcripts; ++i) {
    const std::string text = make_transcript(random, corpus);
    total += text.size();
    (void)base::fs::write_file(base::paths::output_dir() / fmt::format("transcript_{}.txt", 1700000000 + i), text);
  }
  std::printf("output folder: %d transcripts, %.1f MB, %d dictionary pairs\n", transcripts, total / 1e6, pair_count);

  const auto ordered = longest_first(corpus.pairs);
  int status = 0;

  // 1. dictionary_impact, the whole command, against reading the same files
  //    and one multi-pattern pass over each. Every run checks its answer: a
  //    run that finds another count fails.
  std::uint64_t corrections = 0, places = 0;
  {
    const auto impact = dictionary::dictionary_impact();
    corrections = impact.corrections;
    places = listing_pass(ordered);
    std::printf("dictionary_impact: %llu transcripts, %llu corrections; one multi-pattern pass: %llu places\n",
                static_cast<unsigned long long>(impact.transcripts), static_cast<unsigned long long>(corrections),
                static_cast<unsigned long long>(places));
    if (places == 0) {
      std::fprintf(stderr, "the multi-pattern pass found nothing\n");
      std::error_code ec;
      fs::remove_all(root, ec);
      return 1;
    }
  }
  auto [impact_run, find_run] = alternate(
      repeats,
      [&] {
        std::uint64_t n = 0;
        const double s = timed([&] { n = dictionary::dictionary_impact().corrections; });
        return n == corrections ? s : -1;
      },
      [&] {
        std::uint64_t n = 0;
        const double s = timed([&] { n = listing_pass(ordered); });
        return n == places ? s : -1;
      });
  print_run("dictionary_impact (command)", impact_run, repeats);
  print_run("read + one multi-pattern pass", find_run, repeats);
  bench::print_ratio("dictionary_impact vs read + one multi-pattern pass", impact_run.seconds, find_run.seconds, "s",
                     "target <= 1.5");
  status |= impact_run.status | find_run.status;

  // 2. The counting alone, both sides on texts already in memory.
  auto [count_run, find_mem_run] = alternate(
      repeats,
      [&] {
        const auto texts = read_all(transcript_paths());
        std::uint64_t n = 0;
        const double s = timed([&] {
          const dictionary::CorrectionCounter counter(ordered);
          for (const auto& t : texts) {
            for (const auto& c : counter.count(t)) n += c.count;
          }
        });
        return n == corrections ? s : -1;
      },
      [&] {
        const auto texts = read_all(transcript_paths());
        std::uint64_t n = 0;
        const double s = timed([&] {
          const MultiPattern forms(ordered);
          for (const auto& t : texts) n += forms.count(t);
        });
        return n == places ? s : -1;
      });
  print_run("correction counter (in memory)", count_run, repeats);
  print_run("one multi-pattern pass (in memory)", find_mem_run, repeats);
  bench::print_ratio("correction counter vs one multi-pattern pass, in memory", count_run.seconds, find_mem_run.seconds,
                     "s", "target <= 1.5");
  status |= count_run.status | find_mem_run.status;

  // 3. suggest_dictionary_kanji, the whole command.
  std::vector<bench::Run> suggest_runs;
  std::size_t proposals = 0;
  for (int i = 0; i < repeats; ++i) {
    suggest_runs.push_back(in_child([] { return timed([] { (void)dictionary::suggest_dictionary_kanji(); }); }));
  }
  proposals = dictionary::suggest_dictionary_kanji().size();
  const auto suggest_run = bench::median(suggest_runs);
  std::printf("suggest_dictionary_kanji: %zu proposals\n", proposals);
  print_run("suggest_dictionary_kanji (command)", suggest_run, repeats);
  status |= suggest_run.status;

  // 4. The plain scan against the indexed search on a part of the folder.
  const std::size_t part = std::max<std::size_t>(1, transcripts / 50);
  std::vector<dictionary::KnownForm> forms;
  std::set<std::string> existing;
  for (const auto& p : corpus.pairs) {
    existing.insert(p.wrong);
    forms.push_back({p.correct, p.correct.ends_with("さん")});
  }
  dictionary::sort_known_forms(forms);
  std::string bytes;
  {
    auto paths = transcript_paths();
    paths.resize(std::min(paths.size(), part));
    for (const auto& t : read_all(paths)) bytes += t + "\n";
  }
  std::u32string chars;
  for (std::size_t pos = 0; pos < bytes.size();) chars.push_back(*base::utf8::decode(bytes, pos));
  std::vector<dictionary::KanjiSuggestion> indexed, direct;
  const double indexed_s = timed([&] { indexed = dictionary::build_kanji_suggestions(chars, forms, existing); });
  const double direct_s = timed([&] { direct = dictionary::build_kanji_suggestions_direct(chars, forms, existing); });
  std::printf("on %zu transcripts (%.1f MB): indexed %.3f s, plain scan %.3f s, %zu proposals, answers %s\n", part,
              bytes.size() / 1e6, indexed_s, direct_s, indexed.size(), indexed == direct ? "identical" : "DIFFER");
  std::printf("plain scan estimated for all %d transcripts: %.0f s (linear in the text)\n", transcripts,
              direct_s * transcripts / part);
  bench::print_ratio("suggest_dictionary_kanji indexed vs plain scan, same part", indexed_s, direct_s, "s");
  if (indexed != direct) status |= 1;

  std::error_code ec;
  fs::remove_all(root, ec);
  return status == 0 ? 0 : 1;
}
