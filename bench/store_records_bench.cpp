// Loading and saving a meetings.json of 5,000 realistic meetings (about 10 MB)
// with the strict typed reader and the pretty writer, against a plain
// nlohmann::json::parse / dump(2) of the same file in the same run.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/records.hpp"

namespace {

std::string repeat(std::string_view chunk, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += chunk;
  return out;
}

store::ParticipantData participant(int i) {
  static const char* names[] = {"山田 太郎", "佐藤 花子", "鈴木 一郎", "田中 美咲", "高橋 健"};
  store::ParticipantData p;
  p.id = fmt::format("SPEAKER_{}", i);
  p.name = names[i % 5];
  p.originalName = p.id;
  if (i % 2 == 0) p.ambiguousCandidates = std::vector<std::string>{names[(i + 1) % 5], names[(i + 2) % 5]};
  if (i % 3 == 0) p.suggestedName = names[i % 5];
  if (i == 4) p.noName = false;
  return p;
}

std::string summary(int n, std::size_t sections) {
  std::string s = fmt::format("## 概要\n第{}回の定例会議。進捗と課題を確認した。\n\n", n);
  s += "## 決定事項\n" + repeat("- 次回までに仕様書の第二版を共有する。\n", sections);
  s += "\n## アクションアイテム\n" + repeat("- [ ] **山田** 見積もりを \"更新\" する\n", sections);
  s += "\n## 議論\n" + repeat("顧客からの要望について、優先度と工数を比較しながら検討した。\t", sections);
  return s;
}

store::MeetingData meeting(int n) {
  store::MeetingData m;
  const long long ms = 1735689600000LL + n * 3600000LL;
  m.id = std::to_string(ms);
  m.title = fmt::format("プロジェクト定例 第{}回 / 週次レビュー", n);
  m.date = fmt::format("2025-{:02}-{:02}", n % 12 + 1, n % 28 + 1);
  m.duration = fmt::format("{:02}:{:02}", 30 + n % 60, n % 60);
  m.audioPath = fmt::format("/home/user/.quellon/data/output/meeting_2025{:04}_{:06}.flac", n % 1231, n);
  m.status = n % 50 == 0 ? "error" : "done";
  for (int i = 0; i < 2 + n % 4; ++i) m.participants.push_back(participant(i));
  m.summaryMarkdown = summary(n, 2);
  m.transcriptPath = fmt::format("/home/user/.quellon/data/output/transcript_2025{:04}_{:06}.txt", n % 1231, n);
  m.summaryPath = fmt::format("/home/user/.quellon/data/output/summary_2025{:04}_{:06}.txt", n % 1231, n);
  m.embeddingsPath = fmt::format("/home/user/.quellon/data/output/embeddings_2025{:04}_{:06}.json", n % 1231, n);
  if (n % 50 == 0) m.errorMessage = "音声ファイルの変換に失敗しました。";
  if (n % 3 == 0) m.folderId = fmt::format("folder-{}", 1735000000000LL + n % 7);
  if (n % 4 == 0) m.notes = "次回は先方の部長も参加予定。\n資料は前日までに送付。";
  if (n % 5 == 0) {
    m.captures = std::vector<store::MeetingCapture>{};
    for (int i = 0; i < 3; ++i) {
      m.captures->push_back({fmt::format("/home/user/.quellon/data/output/capture_{}.jpg", ms + i * 60000), 60.5 * i + 12.25});
    }
  }
  m.source = "mac";
  m.recordingType = n % 2 ? "online" : "offline";
  m.numSpeakers = static_cast<std::uint32_t>(n % 7);
  m.transcriptUpdatedAt = ms + 120000;
  m.accountUid = "u1a2b3c4d5e6f7g8h9i0";
  m.syncedUpdatedAt = ms + 180000;
  if (n % 5 == 1) {
    nlohmann::json prev;
    prev["transcriptPath"] = *m.transcriptPath;
    prev["summaryPath"] = *m.summaryPath;
    prev["summaryMarkdown"] = summary(n, 1);
    prev["embeddingsPath"] = *m.embeddingsPath;
    prev["savedAt"] = ms + 60000;
    prev["participants"] = nlohmann::json::array();
    for (const auto& p : m.participants) prev["participants"].push_back({{"id", p.id}, {"name", p.name}, {"originalName", p.originalName}});
    m.previousVersion = prev;
  }
  return m;
}

const std::string& file_text() {
  static const std::string text = [] {
    std::vector<store::MeetingData> list;
    for (int n = 0; n < 5000; ++n) list.push_back(meeting(n));
    return store::meetings_pretty(list);
  }();
  return text;
}

void BM_baseline_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(file_text()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_text().size()));
}
void BM_read_meetings(benchmark::State& state) {
  for (auto _ : state) {
    auto r = store::read_meetings(std::string_view(file_text()));
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_text().size()));
}
void BM_baseline_dump(benchmark::State& state) {
  const auto doc = nlohmann::json::parse(file_text());
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump(2));
}
void BM_meetings_file_text(benchmark::State& state) {
  const auto list = *store::read_meetings(std::string_view(file_text()));
  for (auto _ : state) benchmark::DoNotOptimize(store::meetings_file_text(list));
}

BENCHMARK(BM_baseline_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_meetings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_dump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_meetings_file_text)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("meetings.json: 5000 meetings, %zu bytes\n", file_text().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* base) {
    auto a = reporter.times.find(ours), b = reporter.times.find(base);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second == 0) return;
    std::printf("ratio %s / %s = %.2f (target <= 1.5)\n", ours, base, a->second / b->second);
  };
  ratio("BM_read_meetings", "BM_baseline_parse");
  ratio("BM_meetings_file_text", "BM_baseline_dump");
  benchmark::Shutdown();
  return 0;
}
