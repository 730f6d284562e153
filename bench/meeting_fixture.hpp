/*
 * Builds deterministic store::MeetingData records from an index, so the same count always gives
 * the same list. meetings(count) calls meeting(n) for n from 0, which derives each field from n by
 * modulo rules, adds participant(i) for 2 + n % 4 speakers and builds a Markdown summary from
 * repeat() chunks. Optional fields appear only on some indices: an error every 50th, a folder
 * every 3rd, notes every 4th, captures every 5th, a previous version when n % 5 == 1.
 */
#pragma once
// A list of realistic meetings for the benchmarks: Japanese titles and
// summaries, participants, stills and previous versions on some of them.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/records.hpp"

namespace bench {


// Zero times gives an empty string.
inline std::string repeat(std::string_view chunk, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += chunk;
  return out;
}

// Names cycle by i % 5. Even i get the next two names as ambiguous candidates, and multiples of 3
// get a suggested name, so i = 0 gets both and i = 3 only the suggestion.
inline store::ParticipantData participant(int i) {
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

// `sections` sets the lines in each of the decision, action and discussion sections.
inline std::string summary(int n, std::size_t sections) {
  std::string s = fmt::format("## 概要\n第{}回の定例会議。進捗と課題を確認した。\n\n", n);
  s += "## 決定事項\n" + repeat("- 次回までに仕様書の第二版を共有する。\n", sections);
  s += "\n## アクションアイテム\n" + repeat("- [ ] **山田** 見積もりを \"更新\" する\n", sections);
  s += "\n## 議論\n" + repeat("顧客からの要望について、優先度と工数を比較しながら検討した。\t", sections);
  return s;
}

inline store::MeetingData meeting(int n) {
  store::MeetingData m;
  // Each n adds one hour in milliseconds (n = 2 adds 7200000), so ids differ per meeting.
  const long long ms = 1735689600000LL + n * 3600000LL;
  m.id = std::to_string(ms);
  m.title = fmt::format("プロジェクト定例 第{}回 / 週次レビュー", n);
  m.date = fmt::format("2025-{:02}-{:02}", n % 12 + 1, n % 28 + 1);
  m.duration = fmt::format("{:02}:{:02}", 30 + n % 60, n % 60);
  m.audioPath = fmt::format("/home/user/.quellon/data/output/meeting_2025{:04}_{:06}.flac", n % 1231, n);
  m.status = n % 50 == 0 ? "error" : "done";
  // Between 2 and 5 participants, e.g. n = 3 gives 5.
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
      // Capture file names step by 60000; offsets come out as 12.25, 72.75 and 133.25.
      m.captures->push_back({fmt::format("/home/user/.quellon/data/output/capture_{}.jpg", ms + i * 60000), 60.5 * i + 12.25});
    }
  }
  m.source = "mac";
  m.recordingType = n % 2 ? "online" : "offline";
  m.numSpeakers = static_cast<std::uint32_t>(n % 7);
  m.transcriptUpdatedAt = ms + 120000;
  m.accountUid = "u1a2b3c4d5e6f7g8h9i0";
  m.syncedUpdatedAt = ms + 180000;
  // Mirrors the paths set above, a one-section summary and each participant's id, name and
  // originalName only.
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

inline std::vector<store::MeetingData> meetings(int count) {
  std::vector<store::MeetingData> list;
  for (int n = 0; n < count; ++n) list.push_back(meeting(n));
  return list;
}

}  // namespace bench
