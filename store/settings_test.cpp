/*
 * Tests for the settings store, each driving the public load, save, update and flag functions
 * against real files and then checking the bytes on disk. Each test gets its own temporary folder,
 * with environment variables pointing the data folder and the project root into it. A fixed fake
 * clock makes the name of a moved-aside file known in advance. The test token holds a quote and a
 * backslash, so every `.env` write also checks the dotenv escaping.
 */
#include "store/settings.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/testing.hpp"
#include "store/records_test_support.hpp"
#include "store/secrets.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;
using base::testing::read;
using base::testing::write;

class SettingsTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp;
  // The data folder and the project root are steered by these variables, so settings.json and
  // `.env` land under `tmp` as `file()` and `env()` expect.
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", (tmp / "data").string()};
  base::testing::ScopedEnv root{"QUELLON_DEV_ROOT", (tmp / "root").string()};
  base::testing::ScopedEnv backend{"QUELLON_BACKEND_URL", std::string("http://127.0.0.1:9/")};
  // A quote and a backslash, so the token must be written to `.env` as 'tok\'en\\1'.
  base::testing::ScopedEnv token{"QUELLON_APP_TOKEN", std::string("tok'en\\1")};
  // Every quarantine in a test takes its suffix from this fixed time, so all of them share one
  // name.
  base::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1750000000))};
  base::ScopedClock scoped_clock{clock};

  fs::path file() const { return tmp / "data" / "settings.json"; }
  fs::path env() const { return tmp / "root" / ".env"; }
  fs::path quarantined() const { return tmp / "data" / "settings.json.corrupt_1750000000"; }
};

// The compact form of the first-run settings: the five non-optional keys are always written, and
// unset optional keys are left out.
constexpr const char* first_run_json =
    R"({"slack_webhook_url":"","default_participants":"","audio_source":"","audio_retention_days":0,"icloud_sync_enabled":true})";

// With no file, the getters answer their fallbacks (three true, stereo false), and neither loading
// nor reading writes anything.
TEST_F(SettingsTest, MissingFileGivesFirstRunSettingsAndWritesNothing) {
  auto s = load_settings();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(settings_compact(*s), first_run_json);
  EXPECT_TRUE(get_auto_title());
  EXPECT_TRUE(get_meeting_detection());
  EXPECT_TRUE(get_finish_notification());
  EXPECT_FALSE(get_stereo_recording());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(env()));
}

// Loading never rewrites the file, even when it held nothing but defaults.
TEST_F(SettingsTest, EmptyObjectReadsLikeMissingFileAndStaysAsItIs) {
  write(file(), "{}");
  auto s = load_settings();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(settings_compact(*s), first_run_json);
  EXPECT_EQ(read(file()), "{}");
}

TEST_F(SettingsTest, StoredValuesAndTheICloudChoice) {
  struct Case {
    std::string text;
    std::string loaded;  // compact form after load
  };
  // The first case shows `icloud_sync_choice` overriding a stored false. The third shows that null
  // counts as unset for an optional key, that unknown keys are ignored and that 4294967295, the
  // largest uint32, is accepted.
  std::vector<Case> cases = {
      {R"({"icloud_sync_enabled":false,"icloud_sync_choice":true})",
       R"({"slack_webhook_url":"","default_participants":"","audio_source":"","audio_retention_days":0,"icloud_sync_enabled":true,"icloud_sync_choice":true})"},
      {R"({"icloud_sync_enabled":false})",
       R"({"slack_webhook_url":"","default_participants":"","audio_source":"","audio_retention_days":0,"icloud_sync_enabled":false})"},
      {R"({"dictation_sound":false,"auto_title":null,"unknown":{"x":[1]},"audio_retention_days":4294967295,"dictation_hotkey":"right_option","slack_webhook_url":"https://hooks/x"})",
       R"({"slack_webhook_url":"https://hooks/x","default_participants":"","audio_source":"","audio_retention_days":4294967295,"icloud_sync_enabled":true,"dictation_hotkey":"right_option","dictation_sound":false})"},
  };
  // The object plus 126 nested arrays still parses; the same text with 127 arrays is in the
  // corrupt cases below, which marks the depth limit.
  cases.push_back({"{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}", first_run_json});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(file(), c.text);
    auto s = load_settings();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(settings_compact(*s), c.loaded);
  }
}

TEST_F(SettingsTest, UnparsableFileIsMovedAsideAndReported) {
  // These cases are null for a non-optional key, negative, fractional, written-as-float and
  // uint32-overflowing numbers, wrong types, a duplicate key, text after the value, a top-level
  // array, empty text and nesting one level too deep.
  const std::vector<std::string> cases = {
      R"({"slack_webhook_url":null})",
      R"({"audio_retention_days":-1})",
      R"({"audio_retention_days":30.5})",
      R"({"audio_retention_days":30.0})",
      R"({"audio_retention_days":4294967296})",
      R"({"icloud_sync_enabled":null})",
      R"({"auto_title":"yes"})",
      R"({"dictation_hotkey":1})",
      R"({"audio_source":"a","audio_source":"b"})",
      R"({} x)",
      R"([])",
      "not json",
      "",
      "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    write(file(), text);
    auto s = load_settings();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "設定データが破損していたため退避しました。");
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(fs::exists(quarantined()));
    EXPECT_EQ(read(quarantined()), text);
    // The fixed clock gives every case the same quarantine name, so each one is removed before the
    // next case moves a file aside.
    fs::remove(quarantined());
    EXPECT_TRUE(load_settings().ok());  // the next load finds no file
  }
}

// Bytes that are not UTF-8 are damage like text that does not parse: the
// file is moved aside whole before anything is written in its place.
TEST_F(SettingsTest, BytesThatAreNotUtf8AreMovedAsideWhole) {
  // 0xFF is never valid in UTF-8, so the load calls this damage before the JSON is parsed.
  const std::string bytes = "{\"audio_source\":\"\xff\"}";
  write(file(), bytes);
  auto s = load_settings();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "設定データが破損していたため退避しました。");
  ASSERT_TRUE(fs::exists(quarantined()));
  EXPECT_EQ(read(quarantined()), bytes);
  // The file has been moved aside, so this setter starts from the first-run settings, and the
  // quarantined bytes must stay untouched.
  ASSERT_TRUE(set_stereo_recording(true).ok());
  EXPECT_EQ(read(quarantined()), bytes);
}

TEST_F(SettingsTest, UnreadableFileIsKeptAndNothingIsWritten) {
  auto check = [&](const std::string& what) {
    SCOPED_TRACE(what);
    auto s = load_settings();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "データの読み込みに失敗しました。");
    EXPECT_TRUE(get_auto_title());
    EXPECT_FALSE(get_stereo_recording());
    auto set = set_stereo_recording(true);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), "データの読み込みに失敗しました。");
    AppSettings given;
    given.audio_source = "mic";
    auto saved = save_settings(given);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "データの読み込みに失敗しました。");
    EXPECT_FALSE(fs::exists(env()));
    EXPECT_FALSE(fs::exists(quarantined()));
  };
  // A folder at the settings path can be stat'ed but not read, which gives the unreadable failure,
  // not the corrupt one.
  fs::create_directories(file());
  check("a folder of that name");
  EXPECT_TRUE(fs::is_directory(file()));
}

// A FIFO at the file's name holds no settings and is never opened for a
// read (that would wait for a writer): it is moved aside as damage, by the
// loader and by the readers that only look for known secrets in it.
TEST_F(SettingsTest, AFifoAtTheNameIsMovedAsideWithoutWaitingOnIt) {
  // Unset, so the token is the only known secret left to report.
  base::testing::ScopedEnv webhook("SLACK_WEBHOOK_URL", std::nullopt);
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // The secret reader must not open the FIFO, since that would block until a writer came.
  EXPECT_EQ(known_secret_values(), std::vector<std::string>{"tok'en\\1"});  // without waiting
  auto s = load_settings();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "設定データが破損していたため退避しました。");
  // symlink_status inspects the moved-aside entry itself, without opening the FIFO.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(quarantined())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  EXPECT_TRUE(load_settings().ok());
}

TEST_F(SettingsTest, SaveTakesOnlyTheFourGeneralKeys) {
  // The unknown key "x" is dropped when the record is written back.
  write(file(), R"({"icloud_sync_enabled":true,"auto_title":true,"dictation_hotkey":"fn","audio_source":"old","x":1})");
  AppSettings given;
  given.slack_webhook_url = "https://hooks.example/T/B";
  given.default_participants = "山田、佐藤";
  given.audio_source = "system";
  given.audio_retention_days = 30;
  given.auto_title = false;
  given.icloud_sync_enabled = false;
  given.launch_at_login = true;
  // `given`'s auto_title, icloud_sync_enabled and launch_at_login are ignored; only its four
  // general keys replace the stored ones.
  ASSERT_TRUE(save_settings(given).ok());
  EXPECT_EQ(read(file()),
            "{\n"
            "  \"slack_webhook_url\": \"https://hooks.example/T/B\",\n"
            "  \"default_participants\": \"山田、佐藤\",\n"
            "  \"audio_source\": \"system\",\n"
            "  \"audio_retention_days\": 30,\n"
            "  \"icloud_sync_enabled\": true,\n"
            "  \"auto_title\": true,\n"
            "  \"dictation_hotkey\": \"fn\"\n"
            "}");
}

TEST_F(SettingsTest, SaveAfterCorruptFileStartsFromBlankSettings) {
  // The closing brace is missing, so the save's load quarantines this file.
  write(file(), R"({"auto_title":"broken")");
  AppSettings given;
  given.default_participants = "鈴木";
  given.audio_retention_days = 90;
  given.meeting_detection = false;
  ASSERT_TRUE(save_settings(given).ok());
  EXPECT_TRUE(fs::exists(quarantined()));
  // icloud_sync_enabled is false because the save starts from the blank settings, and `given`'s
  // meeting_detection is not one of the four keys taken.
  EXPECT_EQ(settings_compact(*read_settings(read(file()))),
            R"({"slack_webhook_url":"","default_participants":"鈴木","audio_source":"","audio_retention_days":90,"icloud_sync_enabled":false})");
}

TEST_F(SettingsTest, SetterOnMissingFileWritesTheAlwaysWrittenKeysAndTheFlag) {
  // With no file, the update starts from the first-run settings, so the five always-written keys
  // appear beside the one flag.
  ASSERT_TRUE(set_meeting_detection(false).ok());
  EXPECT_EQ(read(file()),
            "{\n"
            "  \"slack_webhook_url\": \"\",\n"
            "  \"default_participants\": \"\",\n"
            "  \"audio_source\": \"\",\n"
            "  \"audio_retention_days\": 0,\n"
            "  \"icloud_sync_enabled\": true,\n"
            "  \"meeting_detection\": false\n"
            "}");
  EXPECT_FALSE(get_meeting_detection());
  ASSERT_TRUE(set_auto_title(false).ok());
  ASSERT_TRUE(set_finish_notification(false).ok());
  ASSERT_TRUE(set_stereo_recording(true).ok());
  EXPECT_FALSE(get_auto_title());
  EXPECT_FALSE(get_finish_notification());
  EXPECT_TRUE(get_stereo_recording());
  EXPECT_FALSE(get_meeting_detection());
}

TEST_F(SettingsTest, EnvFileIsRegeneratedOnEveryWrite) {
  ASSERT_TRUE(write_settings(first_run_settings()).ok());
  // The trailing slash of the variable does not reach the file, and the token's quote and
  // backslash are backslash-escaped inside single quotes.
  EXPECT_EQ(read(env()), "QUELLON_BACKEND_URL='http://127.0.0.1:9'\nQUELLON_APP_TOKEN='tok\\'en\\\\1'\n");
  struct stat st;
  ASSERT_EQ(::stat(env().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  AppSettings s;
  // `${HOME}` stays literal because single-quoted dotenv values are not expanded.
  s.slack_webhook_url = "https://hooks.example/${HOME}/x";
  ASSERT_TRUE(write_settings(s).ok());
  EXPECT_EQ(read(env()),
            "QUELLON_BACKEND_URL='http://127.0.0.1:9'\nQUELLON_APP_TOKEN='tok\\'en\\\\1'\n"
            "SLACK_WEBHOOK_URL='https://hooks.example/${HOME}/x'\n");
}

TEST_F(SettingsTest, ValueThatCannotBeOneEnvLineWritesNothing) {
  ASSERT_TRUE(write_settings(first_run_settings()).ok());
  const std::string settings_before = read(file());
  const std::string env_before = read(env());
  // CR, LF and NUL each fail `fits_one_line`; the first case would otherwise inject a second
  // variable line.
  for (const std::string& bad : {std::string("a\nSLACK=b"), std::string("a\rb"), std::string("a\0b", 3)}) {
    AppSettings s;
    s.slack_webhook_url = bad;
    auto r = save_settings(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "設定の保存に失敗しました。");
  }
  {
    // A bad token in the environment refuses every write, even a setter that changes an unrelated
    // flag.
    base::testing::ScopedEnv bad_token("QUELLON_APP_TOKEN", std::string("x\ny"));
    auto r = set_auto_title(false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "設定の保存に失敗しました。");
  }
  // Since the `.env` text is built before either file is written, a refused value leaves both
  // files byte for byte as they were.
  EXPECT_EQ(read(file()), settings_before);
  EXPECT_EQ(read(env()), env_before);
}

TEST_F(SettingsTest, EnvWriteFailureLeavesNewSettingsInPlace) {
  // settings.json is written before `.env`, so the new flag is already stored when the `.env`
  // write fails.
  fs::create_directories(env());  // a folder where .env belongs
  auto r = set_auto_title(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "設定の保存に失敗しました。");
  EXPECT_FALSE(get_auto_title());
}

TEST_F(SettingsTest, SettingsWriteFailureLeavesEnvUntouched) {
  write(tmp / "blocker", "");
  // Creating a data folder under a regular file fails, so the settings write fails and `.env`,
  // written after it, is never created.
  base::testing::ScopedEnv data_under_file("QUELLON_DATA_DIR", (tmp / "blocker" / "data").string());
  auto r = set_auto_title(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "データの保存に失敗しました。");
  EXPECT_FALSE(fs::exists(env()));
}

// Each thread's load-change-write runs under the one lock, so all 100 increments survive; without
// it, interleaved loads would lose some.
TEST_F(SettingsTest, ConcurrentWritersLoseNothing) {
  constexpr int threads = 4, rounds = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < rounds; ++i) {
        (void)update_settings([](AppSettings& s) { ++s.audio_retention_days; });
        switch (t) {
          case 0: (void)set_auto_title(i % 2 == 0); break;
          case 1: (void)set_meeting_detection(i % 2 == 0); break;
          case 2: (void)set_finish_notification(i % 2 == 0); break;
          default: (void)set_stereo_recording(i % 2 == 0); break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  auto s = load_settings();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->audio_retention_days, static_cast<std::uint32_t>(threads * rounds));
  // Each flag ends with its thread's last value (round 24 sets true).
  EXPECT_EQ(s->auto_title, true);
  EXPECT_EQ(s->meeting_detection, true);
  EXPECT_EQ(s->finish_notification, true);
  EXPECT_EQ(s->stereo_recording, true);
}

TEST_F(SettingsTest, CommandConversions) {
  AppSettings s;
  s.auto_title = false;
  base::json::Ordered value = s;
  // to_json leaves out unset optionals and writes auto_title because it is set.
  EXPECT_EQ(base::json::dump_compact(value),
            R"({"slack_webhook_url":"","default_participants":"","audio_source":"","audio_retention_days":0,"icloud_sync_enabled":true,"auto_title":false})");
  // from_json takes null for an optional key as unset and ignores unknown keys, but null for a
  // string key throws.
  auto given = base::json::parse(R"({"audio_source":"mic","launch_at_login":null,"zzz":[1]})");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->get<AppSettings>().audio_source, "mic");
  auto bad = base::json::parse(R"({"slack_webhook_url":null})");
  EXPECT_THROW((void)bad->get<AppSettings>(), std::runtime_error);
}

}  // namespace
}  // namespace store
