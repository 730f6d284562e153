// Nothing the application writes into the data folder, or as its autostart
// entry, goes through a link: the atomic saves, every log and the start-up
// backup copy, each against links, second names and FIFOs planted at the
// names it writes (and, for a save, at the name its next temporary gets).
// What a link leads to keeps its content and rights, no writer waits on a
// FIFO, and the written file is a plain file of its own, private unless it
// is the desktop's to read.
#include <ctime>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/clock_test_support.hpp"
#include "base/paths.hpp"
#include "base/planted_links_test_support.hpp"
#include "base/testing.hpp"
#include "app/autostart.hpp"
#include "processing/child_log.hpp"
#include "processing/transcribe.hpp"
#include "recording/micpermission.hpp"
#include "store/data_guard.hpp"
#include "store/event_log.hpp"
#include "store/meeting_store.hpp"
#include "store/settings.hpp"
#include "sync/cloudkit.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::expect_regular_file_of_its_own;
using base::testing::Planted;
using base::testing::planted_links;
using base::testing::read_plain;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::Victim;
using ::testing::HasSubstr;

// A data folder of its own, with the victim outside it. It is where an
// installed application keeps it under its HOME, the folder of the iCloud
// client's log whatever the data folder is; the autostart entry goes below
// a configuration folder of its own.
struct World {
  TempDir root;
  ScopedEnv dev{"QUELLON_DEV_ROOT", (root / "root").string()};
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};
  ScopedEnv data_env{"QUELLON_DATA_DIR", (root / "home" / ".quellon" / "data").string()};
  base::FakeClock clock{std::chrono::system_clock::now()};
  base::ScopedClock scoped{clock};
  Victim victim{root.path()};
  World() {
    fs::create_directories(root / "root");
    fs::create_directories(base::paths::output_dir());
  }
  fs::path data() const { return root / "home" / ".quellon" / "data"; }
};

// The name a processing run's log gets at the clock's time.
std::string run_log_name() {
  const std::time_t now = std::chrono::system_clock::to_time_t(base::clock().now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  return fmt::format("logs/process_{}.log", stamp);
}

struct Writer {
  const char* name;
  std::function<fs::path()> file;  // its path in the data folder, or an absolute one
  bool atomic;                     // an atomic save, whose temporary's name can be foretold
  std::function<void()> write;
  std::string holds;  // a part of what the file holds afterwards
  mode_t mode = 0600;
};

const Writer writers[] = {
    {"the meetings list", [] { return std::string("meetings.json"); }, true,
     [] { ASSERT_TRUE(store::save_meetings({})); }, "[]"},
    {"the settings", [] { return std::string("settings.json"); }, true,
     [] {
       store::AppSettings settings = store::first_run_settings();
       settings.default_participants = "planted_check";
       ASSERT_TRUE(store::save_settings(settings));
     },
     "planted_check"},
    {"a transcript", [] { return std::string("output/transcript_1.txt"); }, true,
     [] { ASSERT_TRUE(store::save_transcript((base::paths::output_dir() / "transcript_1.txt").string(), "planted_check")); },
     "planted_check"},
    {"the application event log", [] { return std::string(store::app_events_file); }, false,
     [] { store::app_lifecycle_log("planted_check"); }, "planted_check"},
    {"the naming event log", [] { return std::string(store::naming_events_file); }, false,
     [] { store::log_naming_event("planted_check", "x"); }, "planted_check"},
    {"the meeting-watch event log", [] { return std::string(store::micwatch_events_file); }, false,
     [] { store::log_meeting_prompt_event("planted_check", "x"); }, "planted_check"},
    {"the pending log", [] { return std::string("pending_debug.log"); }, false,
     [] { processing::log_offline_pending("meeting.wav", "planted_check"); }, "detail=planted_check"},
    {"a processing run's log", run_log_name, false,
     [] { ASSERT_TRUE(processing::persist_subprocess_log("meeting.wav", "", "exit status: 1", "planted_check", "")); },
     "planted_check"},
    {"the latest processing run's copy", [] { return std::string("process_debug.log"); }, false,
     [] { ASSERT_TRUE(processing::persist_subprocess_log("meeting.wav", "", "exit status: 1", "planted_check", "")); },
     "planted_check"},
    {"the iCloud client's log", [] { return icloud::log_path().filename().string(); }, false,
     [] {
       ::testing::internal::CaptureStderr();
       icloud::cloudkit_log_react("planted_check");
       (void)::testing::internal::GetCapturedStderr();
     },
     "[react] planted_check"},
    {"the start-up backup copy", [] { return std::string("backups/meetings.json.1"); }, false,
     [] {
       base::testing::write(base::paths::data_dir() / "meetings.json", R"(["planted_check"])");
       ::testing::internal::CaptureStderr();
       store::backup_important_data(base::paths::data_dir() / "dictionary.json");
       (void)::testing::internal::GetCapturedStderr();
     },
     "planted_check"},
    {"the meeting prompts' suppression", [] { return fs::path(micpermission::suppress_file_name); }, true,
     [] { micpermission::micwatch_suppress(5, std::string("denied")); }, "\"status\":\"denied\""},
    {"the autostart entry", [] { return *app::autostart_entry_path(); }, true,
     [] { ASSERT_TRUE(app::set_launch_at_login(true)); }, "X-AssociatedBundleIdentifiers=", 0644},
};

fs::path temporary_of(const fs::path& file, std::size_t seq) {
  return file.parent_path() / fmt::format("{}.tmp.{}.{}", file.filename().string(), ::getpid(), seq);
}

fs::path next_temporary(const fs::path& file) { return temporary_of(file, store::TMP_SEQ.load()); }

TEST(PlantedLinks, NoWriterOfTheDataFolderWritesThroughALink) {
  for (const Writer& w : writers) {
    for (const auto& link : planted_links) {
      for (const bool at_temporary : {false, true}) {
        if (at_temporary && !w.atomic) continue;
        SCOPED_TRACE(fmt::format("{} at the name of {}{}", link.what, w.name, at_temporary ? "'s next temporary" : ""));
        World world;
        const fs::path file = world.data() / w.file();
        const fs::path at = at_temporary ? next_temporary(file) : file;
        world.victim.plant(link.planted, at);

        w.write();
        world.victim.expect_untouched();
        expect_regular_file_of_its_own(file, w.mode);
        EXPECT_THAT(read_plain(file), HasSubstr(w.holds));
        // A save passes over what is at its temporary's name and leaves it.
        if (at_temporary) {
          EXPECT_TRUE(world.victim.still_planted(link.planted, at));
        }
      }
    }
  }
}

// A plain file already at the name the next temporary gets is neither
// written to nor removed: the save takes the following name.
TEST(PlantedLinks, ASaveTakesTheFollowingNameOverAFileAtItsTemporarysName) {
  for (const Writer& w : writers) {
    if (!w.atomic) continue;
    SCOPED_TRACE(w.name);
    World world;
    const fs::path file = world.data() / w.file();
    const std::size_t seq = store::TMP_SEQ.load();
    const fs::path planted = temporary_of(file, seq);
    base::testing::write(planted, "planted earlier");
    fs::permissions(planted, fs::perms(0644));

    w.write();
    EXPECT_EQ(read_plain(planted), "planted earlier");
    EXPECT_EQ(base::testing::mode_bits(planted), 0644u);
    // The following name was taken, and renamed over the file.
    EXPECT_GE(store::TMP_SEQ.load(), seq + 2);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_of(file, seq + 1))));
    expect_regular_file_of_its_own(file, w.mode);
    EXPECT_THAT(read_plain(file), HasSubstr(w.holds));
  }
}

// The folders the per-run logs and the backups are kept in: a link there
// is moved aside, and what it led to stays empty.
TEST(PlantedLinks, ALinkAtALogOrBackupFolderIsMovedAside) {
  for (const Writer& w : writers) {
    const fs::path relative = w.file();
    if (relative.is_absolute() || !relative.has_parent_path() || relative.parent_path() == "output") continue;
    SCOPED_TRACE(w.name);
    World world;
    const fs::path elsewhere = world.root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    fs::create_directories(world.data());
    fs::create_directory_symlink(elsewhere, world.data() / relative.parent_path());

    w.write();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(base::testing::mode_bits(elsewhere), 0755u);
    const fs::path folder = world.data() / relative.parent_path();
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_EQ(base::testing::mode_bits(folder), 0700u);
    expect_regular_file_of_its_own(world.data() / relative);
  }
}

}  // namespace
