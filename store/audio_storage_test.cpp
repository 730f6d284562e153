/*
 * Tests the audio figures and the retention clean-up against a temporary data folder, with a fake
 * clock fixed at a moment whose Tokyo date is a day ahead of its UTC date. The cases cover which
 * names count as recording files, how meeting dates are read, which finished meetings fall before
 * the local cut-off, which conversion leftovers go when held or young, and how a missing, damaged
 * or unreadable meeting list is handled.
 */
#include "store/audio_storage.hpp"

#include <fcntl.h>

#include <ctime>

#include <date/date.h>
#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/testing.hpp"
#include "store/audio_generation.hpp"
#include "store/meeting_store.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write;
using namespace std::chrono_literals;

// 2024-06-01 20:00 UTC: already 2024-06-02 in Tokyo.
const auto evening = date::sys_days(date::year(2024) / 6 / 1) + 20h;

// Per-test setup: the data folder under a temporary folder, TZ set to Tokyo, and the fake clock
// installed. The constructor's tzset makes localtime_r, which local_today uses, see the new TZ.
struct DataFolder {
  TempDir tmp;
  ScopedEnv env{"QUELLON_DATA_DIR", (tmp / "data").string()};
  ScopedEnv tz{"TZ", "Asia/Tokyo"};
  base::FakeClock clock{std::chrono::system_clock::time_point(evening)};
  base::ScopedClock scoped{clock};
  DataFolder() { ::tzset(); }
  ~DataFolder() { ::tzset(); }
  fs::path out() const { return base::paths::output_dir(); }
  // The age is taken from the file system's clock, not the fake one, so a negative age dates the
  // file in the future.
  void file(const std::string& name, std::size_t size, std::chrono::seconds age = 0s) const {
    write(out() / name, std::string(size, 'x'));
    fs::last_write_time(out() / name, fs::file_time_type::clock::now() - age);
  }
};

MeetingData meeting(const std::string& date, const std::string& audio, const std::string& status = "done") {
  MeetingData m;
  m.id = date;
  m.date = date;
  m.audioPath = audio;
  m.status = status;
  return m;
}

// Counted, by name only: meeting_1.wav 1000 + meeting_1.flac 400 + meeting_1.sck-mic.f32 50 +
// converted_3.tmp.flac 5 = 1455 bytes in 4 files. The others lack the meeting_ or converted_
// prefix, have no audio suffix (.m4a, .txt), or have an upper-case .WAV, which the case-sensitive
// suffix check rejects.
TEST(AudioStorage, CountsRecordingsConversionsAndSpools) {
  DataFolder d;
  d.file("meeting_1.wav", 1000);
  d.file("meeting_1.flac", 400);
  d.file("meeting_1.sck-mic.f32", 50);
  d.file("cloud_x.m4a", 7);
  d.file("transcript_1.txt", 9);
  d.file("meeting_2.WAV", 11);
  d.file("converted_3.tmp.flac", 5);
  d.file("converted_3.m4a", 13);
  d.file("upload_3.flac", 17);
  // A name with an invalid UTF-8 byte is filtered out before its name is checked.
  write(d.out() / "meeting_\xff.wav", "x");
  auto info = get_audio_storage_info();
  EXPECT_EQ(info.total_bytes, 1455u);
  EXPECT_EQ(info.file_count, 4u);
  EXPECT_EQ(to_json(info).dump(), R"({"total_bytes":1455,"file_count":4})");
}

// Only the first ten characters are read. "2024/5/3 10:00" fails because its head "2024/5/3 1"
// leaves " 1" after the day; "2024-02-30" parses but is not a valid date.
TEST(AudioStorage, MeetingDates) {
  struct Case {
    const char* date;
    std::optional<date::year_month_day> day;
  };
  using date::year;
  const Case cases[] = {
      {"2024-05-03", year(2024) / 5 / 3},
      {"2024-05-03T23:59:59.000Z", year(2024) / 5 / 3},
      {"2024/05/03", year(2024) / 5 / 3},
      {"2024/5/3 10:00", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"May 3 2024", std::nullopt},
      {"", std::nullopt},
      {"2024-05", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = meeting_day(c.date);
    // Asserted first, so the value is only dereferenced when both sides have one.
    ASSERT_EQ(got.has_value(), c.day.has_value()) << c.date;
    if (got) {
      EXPECT_EQ(*got, date::sys_days(*c.day).time_since_epoch().count()) << c.date;
    }
  }
}

// The cut-off is today minus 30 = 2024-05-03, and a meeting is skipped only when its day is later,
// so that exact day is cleaned. The status must equal "done" exactly.
TEST(AudioCleanup, CutOffByLocalDateAndStatus) {
  DataFolder d;
  struct Case {
    const char* date;
    const char* status;
    bool cleaned;
  };
  // Today in Tokyo is 2024-06-02; 30 days back is 2024-05-03.
  const Case cases[] = {
      {"2024-05-03", "done", true},                 // exactly 30 days
      {"2024-05-04", "done", false},                // 29 days
      {"2024-05-02T10:00:00.000Z", "done", true},   // 31 days
      {"2024/05/03", "done", true},
      {"2024/05/04", "done", false},
      {"03 May 2024", "done", false},
      {"2024-01-01", "error", false},
      {"2024-01-01", "pending", false},
      {"2024-01-01", "transcribing", false},
      {"2024-01-01", "Done", false},
  };
  std::vector<MeetingData> meetings;
  std::uint64_t freed = 0;
  std::uint32_t count = 0;
  // Meeting i has a recording of 100 + i bytes and a 10-byte mic spool, so a cleaned one frees 110
  // + i bytes in 2 files. Its system spool candidate does not exist, so it is neither removed nor
  // counted.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "meeting_" + std::to_string(i);
    d.file(name + ".wav", 100 + i);
    d.file(name + ".sck-mic.f32", 10);
    meetings.push_back(meeting(cases[i].date, (d.out() / (name + ".wav")).string(), cases[i].status));
    if (cases[i].cleaned) {
      freed += 110 + i;
      count += 2;
    }
  }
  // A cleaned meeting's recording outside the output folder is the user's.
  write(d.tmp / "import" / "meeting_x.wav", "keep");
  write(d.tmp / "import" / "meeting_x.sck-mic.f32", "keep");
  // The recording's folder is not the output folder, so neither it nor its spool becomes a
  // candidate.
  meetings.push_back(meeting("2024-01-01", (d.tmp / "import" / "meeting_x.wav").string()));
  // The repeated name is skipped by the clean-up's list of names already handled, so meeting_0 is
  // counted once.
  meetings.push_back(meeting("2024-01-01", (d.out() / "meeting_0.wav").string()));  // listed twice
  ASSERT_TRUE(save_meetings(meetings));

  auto result = cleanup_old_audio(30);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->deleted_count, count);
  EXPECT_EQ(result->freed_bytes, freed);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fs::exists(d.out() / ("meeting_" + std::to_string(i) + ".wav")), !cases[i].cleaned) << cases[i].date;
  }
  EXPECT_TRUE(fs::exists(d.tmp / "import" / "meeting_x.wav"));
  EXPECT_TRUE(fs::exists(d.tmp / "import" / "meeting_x.sck-mic.f32"));
  // The clean-up only reads the meeting list and never rewrites it.
  EXPECT_TRUE(fs::exists(d.tmp / "data" / "meetings.json"));
}

// With no cut-off, a future date still qualifies, but a date that does not parse never does; no
// spools exist, so 2 files go.
TEST(AudioCleanup, ZeroDaysTakesEveryDatedFinishedMeeting) {
  DataFolder d;
  d.file("meeting_a.wav", 10);
  d.file("meeting_b.wav", 10);
  d.file("meeting_c.wav", 10);
  ASSERT_TRUE(save_meetings({meeting("2024-06-02", (d.out() / "meeting_a.wav").string()),
                             meeting("2099-01-01", (d.out() / "meeting_b.wav").string()),
                             meeting("someday", (d.out() / "meeting_c.wav").string())}));
  auto result = cleanup_old_audio(0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->deleted_count, 2u);
  EXPECT_TRUE(fs::exists(d.out() / "meeting_c.wav"));
  // A cut-off before every representable date cleans nothing and does not fail.
  d.file("meeting_a.wav", 10);
  // The cut-off is computed in 64 bits, about 4.29 billion days before today, so every parsed date
  // is later and nothing qualifies.
  auto huge = cleanup_old_audio(4294967295u);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->deleted_count, 0u);
}

// Real time is needed because a leftover's age compares its mtime with the process clock. A future
// mtime does not count as young, so it is removed. An .m4a name is never listed, and a held file
// is never removed.
TEST(AudioCleanup, ConversionLeftoversOlderThanAnHourUnlessHeld) {
  DataFolder d;
  // The leftovers are dated by the file system's clock, so the process clock
  // stands at the real time here.
  d.clock.set(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"converted_59.wav", 59min, false},
      {"converted_61.wav", 61min, true},
      {"converted_future.flac", -2h, true},
      {"converted_old.tmp.flac", 5h, true},
      {"converted_old.mp3", 5h, true},
      {"converted_old.m4a", 5h, false},
      {"converted_upload.wav", 5h, false},
      {"converted_meeting_1.7-1.tmp.flac", 5h, false},
  };
  for (const auto& c : cases) d.file(c.name, 100, c.age);
  write(d.out() / "meeting_1.wav", "RIFF");
  store::audio_generation::FileHold upload(d.out() / "converted_upload.wav");
  // The reservation and the prepared output below hold the temporary conversion output, so the
  // clean-up must leave it.
  auto job = store::audio_generation::Job::reserve(d.out() / "meeting_1.wav");
  // As the compression prepares it: by name in the output folder it opened.
  const base::fs::Fd out(::open(d.out().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(out);
  ASSERT_TRUE(job.prepare_at(out.get(), fs::canonical(d.out()), "meeting_1.wav", "converted_meeting_1.7-1.tmp.flac"));

  // No meetings.json at all: only leftovers go.
  auto result = cleanup_old_audio(30);
  ASSERT_TRUE(result);
  std::uint32_t removed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(d.out() / c.name), c.removed) << c.name;
    removed += c.removed;
  }
  EXPECT_EQ(result->deleted_count, removed);
  EXPECT_EQ(result->freed_bytes, removed * 100u);
  // Four removed leftovers at 100 bytes each.
  EXPECT_EQ(to_json(*result).dump(), "{\"deleted_count\":4,\"freed_bytes\":400}");
}

// Text that is valid UTF-8 but not a meeting list yields no meetings and no error, so only the
// two-hour-old leftover goes. Text that is not UTF-8 fails the whole clean-up with the
// read-failure message.
TEST(AudioCleanup, DamagedAndUnreadableMeetingLists) {
  DataFolder d;
  d.clock.set(std::chrono::system_clock::now());
  d.file("meeting_1.wav", 10);
  d.file("converted_1.wav", 10, 2h);
  write(d.tmp / "data" / "meetings.json", "{not json");
  auto result = cleanup_old_audio(0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->deleted_count, 1u);
  EXPECT_TRUE(fs::exists(d.out() / "meeting_1.wav"));
  EXPECT_TRUE(fs::exists(d.tmp / "data" / "meetings.json"));  // not quarantined here
  write(d.tmp / "data" / "meetings.json", "[\"\xff\"]");
  EXPECT_EQ(cleanup_old_audio(0).error(), "meetings.json の読み込みに失敗しました。");
}

}  // namespace
}  // namespace store
