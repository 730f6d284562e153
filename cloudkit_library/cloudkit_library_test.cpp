// Drives the built libquellon_cloudkit.so the way the application does: loaded
// with dlopen, called through its eight C functions, against a temporary store.
#include <atomic>
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "cloudkit_library/local_store.hpp"
#include "cloudkit_library/operations.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using cloudkit::Asset;
using cloudkit::Date;
using cloudkit::FieldValue;
using cloudkit::LocalStore;
using cloudkit::Record;
using Json = base::json::Sorted;

// Function pointers with the same signatures as the eight exported C functions, filled in by
// dlsym.
struct Api {
  int32_t (*init)();
  void (*poll)();
  char* (*drain)();
  void (*free_string)(char*);
  int32_t (*fetch_audio)(const char*, const char*);
  int32_t (*upload_meeting)(const char*);
  int32_t (*upload_dictionary)(const char*);
  int32_t (*update_recording)(const char*, const char*, const char*);
};

// dlsym returns a data pointer, which is cast to the function pointer type. A missing export
// throws here, so the failure shows when the library is loaded rather than as a crash at the first
// call.
template <class F>
void bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (fn == nullptr) throw std::runtime_error(std::string("missing export ") + name);
}

// The library is loaded once per test process through a function-local static and never unloaded.
// Its event queue, polls and detached work therefore outlive each test, which is why SetUp drains
// and ids carry a test prefix. If loading throws, the next call tries again.
const Api& api() {
  static const Api loaded = [] {
    const char* bin = std::getenv("QUELLON_BIN_DIR");
    const std::string path = std::string(bin != nullptr ? bin : ".") + "/libquellon_cloudkit.so";
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here with
    // dlerror's text.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error(::dlerror());
    Api a{};
    bind(lib, "quellon_cloudkit_init", a.init);
    bind(lib, "quellon_cloudkit_poll", a.poll);
    bind(lib, "quellon_cloudkit_drain_events", a.drain);
    bind(lib, "quellon_cloudkit_free_string", a.free_string);
    bind(lib, "quellon_cloudkit_fetch_audio", a.fetch_audio);
    bind(lib, "quellon_cloudkit_upload_meeting", a.upload_meeting);
    bind(lib, "quellon_cloudkit_upload_dictionary", a.upload_dictionary);
    bind(lib, "quellon_cloudkit_update_recording", a.update_recording);
    return a;
  }();
  return loaded;
}

// update() merges the extra keys into the event, overwriting "event" or "code" if extra repeats
// them.
Json error_event(const std::string& code, Json extra = Json::object()) {
  Json e{{"event", "error"}, {"code", code}};
  e.update(extra);
  return e;
}

class CloudKitLibraryTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder from mkdtemp, with the store inside it. The
  // environment is set before init so the library opens that store.
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "cloudkit-lib-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    store_dir_ = dir_ / "store";
    ::setenv("QUELLON_CLOUDKIT_STORE", store_dir_.c_str(), 1);
    ::unsetenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE");
    // Late events from earlier tests' detached work can still arrive in this test's queue.
    // Prefixing every record id with the test name keeps them from matching.
    prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-";
    clear_faults();  // none, but the log of what the library does
    // Against the empty store this creates the zone; the InitReportsTheAccountAndSetsUpTheZone
    // test checks the folder exists afterwards.
    ASSERT_EQ(api().init(), 0);
    drain();  // the "ready" of the set-up, and whatever an earlier test left behind
  }
  void TearDown() override {
    ::unsetenv("QUELLON_TEST_CLOUDKIT_FAULTS");
    ::unsetenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    stdfs::remove_all(dir_, ec);
  }

  std::string id(const std::string& name) const { return prefix_ + name; }

  // The faults the library injects, read afresh by every operation; each
  // names the log the library notes in (noted()).
  void set_faults(const std::string& json) {
    // Only a JSON object is accepted, because the "log" key is added to it below.
    auto faults = base::json::parse(json);
    ASSERT_TRUE(faults && faults->is_object()) << json;
    (*faults)["log"] = (dir_ / "noted.log").string();
    auto path = dir_ / "faults.json";
    // Writing a temporary file and renaming it over the real one means an operation reading the
    // faults sees either the old or the new file, never a half-written one.
    ASSERT_TRUE(base::fs::write_file(dir_ / "faults.tmp", base::json::dump_compact(*faults)));
    stdfs::rename(dir_ / "faults.tmp", path);
    ::setenv("QUELLON_TEST_CLOUDKIT_FAULTS", path.c_str(), 1);
  }
  void clear_faults() { set_faults("{}"); }

  // How many times the library noted `what`: an operation's name as it read
  // the faults, "poll started", "poll ended".
  std::size_t noted(const std::string& what) const {
    // A missing log counts as zero. Only whole lines ending in '\n' are counted, so a line still
    // being written is not.
    auto text = base::fs::read_file(dir_ / "noted.log");
    if (!text) return 0;
    std::size_t count = 0;
    std::size_t at = 0;
    for (std::size_t end; (end = text->find('\n', at)) != std::string::npos; at = end + 1)
      count += std::string_view(*text).substr(at, end - at) == what;
    return count;
  }
  // Waits until `what` was noted `count` times.
  ::testing::AssertionResult until_noted(const std::string& what, std::size_t count) const {
    // The count is re-read until it reaches `count` or base::testing::eventually gives up. The
    // failure message reports the last count seen.
    if (base::testing::eventually([&] { return noted(what) >= count; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " noted " << noted(what) << " times, not " << count;
  }
  // Waits until every poll started has ended: each has sent all its events.
  ::testing::AssertionResult polls_ended() const { return until_noted("poll ended", noted("poll started")); }
  // Asks for a poll once none runs: it starts at once.
  ::testing::AssertionResult poll_now() {
    // Waiting first keeps the single-flight rule from swallowing this poll. The check right after
    // poll() returns relies on "poll started" being noted before the call returns.
    if (auto ended = polls_ended(); !ended) return ended;
    const auto before = noted("poll started");
    api().poll();
    if (noted("poll started") == before + 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no poll started though none ran";
  }

  // A recording as the phone leaves it: waiting for the Mac, with its audio.
  void seed_waiting(const std::string& name, double recorded_at, const std::string& audio = "") {
    auto r = cloudkit::new_record("Recording", name);
    r.set("recordingID", name);
    r.set("title", "title of " + name);
    r.set("sourceDevice", std::string("iphone"));
    r.set("processingStatus", std::string("waiting"));
    r.set("processedOnMac", std::int64_t{0});
    r.set("recordedAt", Date{recorded_at});
    if (!audio.empty()) {
      // The file lives in the test folder, which TearDown removes.
      auto file = dir_ / (cloudkit::encode_name(name) + ".m4a");
      ASSERT_TRUE(base::fs::write_file(file, audio));
      r.set("audioAsset", Asset{file.string()});
    }
    // Saved with default Limits; as a new record, every field set above is sent.
    auto saved = LocalStore(store_dir_).save_record(cloudkit::zone_name, r, {});
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Each call opens the store afresh, so it sees whatever the library's background work has
  // written by then.
  std::optional<Record> stored(const std::string& name) {
    auto all = LocalStore(store_dir_).all_records(cloudkit::zone_name);
    EXPECT_TRUE(all);
    for (auto& r : *all) {
      if (r.record_name == name) return r;
    }
    return std::nullopt;
  }

  // A null from drain means an empty queue. The text is parsed before being freed through the
  // library's own free function. Events are re-keyed as sorted JSON so comparisons ignore key
  // order.
  std::vector<Json> drain() {
    char* text = api().drain();
    if (text == nullptr) return {};
    auto parsed = base::json::parse(text);
    api().free_string(text);
    EXPECT_TRUE(parsed && parsed->is_array());
    std::vector<Json> events;
    for (const auto& e : *parsed) events.push_back(base::json::sorted(e));
    return events;
  }

  // Drains until `count` events have come or `timeout` passed.
  std::vector<Json> collect(std::size_t count, std::chrono::milliseconds timeout = base::testing::wait_limit) {
    std::vector<Json> events;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (auto& e : drain()) events.push_back(std::move(e));
      if (events.size() < count) std::this_thread::sleep_for(5ms);
    }
    return events;
  }

  // Events without a recording_id show as "?" so the list stays the same length as the events.
  static std::vector<std::string> ids_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("recording_id", std::string("?")));
    return out;
  }

  stdfs::path dir_, store_dir_;
  std::string prefix_;
};

// A missing key throws here, and a value of another type makes std::get throw. Tests therefore pin
// the stored type: the dictionary's duration, for example, is an integer, not a double.
template <class T>
const T& field(const Record& r, const char* key) {
  const FieldValue* v = r.get(key);
  if (v == nullptr) throw std::runtime_error(std::string("no field ") + key);
  return std::get<T>(*v);
}

// Taken from the library's own clock so timestamps compare on the same basis.
double now_seconds() { return cloudkit::current_date().seconds_since_1970; }

// --- event queue -------------------------------------------------------------

TEST_F(CloudKitLibraryTest, DrainIsNullWhenEmptyAndDeliversInPushOrderOnce) {
  // With nothing queued drain returns null, and freeing null must be harmless.
  EXPECT_EQ(api().drain(), nullptr);
  api().free_string(nullptr);

  // These three calls queue one event each, in this order: an invalid payload gives 2, an update
  // to an unknown id gives 0, and any dictionary text gives 0.
  EXPECT_EQ(api().upload_meeting("[]"), 2);
  EXPECT_EQ(api().update_recording(id("gone").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(api().upload_dictionary("{}"), 0);

  char* text = api().drain();
  ASSERT_NE(text, nullptr);
  // Exact text is compared here, unlike elsewhere. It pins compact output, "event" as the first
  // key, and events in the order they were pushed.
  EXPECT_EQ(std::string(text), R"([{"event":"error","code":"upload_invalid_payload"},)"
                               R"({"event":"update_skipped_deleted","recording_id":")" +
                                   id("gone") + R"("},{"event":"dictionary_upload_complete"}])");
  api().free_string(text);
  // A drained event is gone: the queue is empty again.
  EXPECT_EQ(api().drain(), nullptr);
}

// --- init ----------------------------------------------------------------------

TEST_F(CloudKitLibraryTest, InitReportsTheAccountAndSetsUpTheZone) {
  struct Case {
    const char* account;  // nullptr: no store configured
    int code;
    Json event;
  };
  const Json ready{{"event", "ready"}, {"container_id", "iCloud.com.quellon.app"}};
  const Json no_account{{"event", "no_icloud_account"}};
  // Only "available" yields 0 and ready. Every other status, and no store at all, gives 1 with
  // no_icloud_account.
  const Case cases[] = {
      {"available", 0, ready},
      {"restricted", 1, no_account},
      {"temporarily_unavailable", 1, no_account},
      {"no_account", 1, no_account},
      {"could_not_determine", 1, no_account},
      {nullptr, 1, no_account},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account ? c.account : "no store");
    // Set again because the previous case may have unset the variable.
    if (c.account != nullptr) {
      ::setenv("QUELLON_CLOUDKIT_STORE", store_dir_.c_str(), 1);
      ASSERT_TRUE(LocalStore(store_dir_).set_account_status(*cloudkit::parse_account_status(c.account)));
    } else {
      ::unsetenv("QUELLON_CLOUDKIT_STORE");
    }
    EXPECT_EQ(api().init(), c.code);
    EXPECT_THAT(drain(), ::testing::ElementsAre(c.event));
  }
  // The zone folder exists because the "available" case, or SetUp's init, created it.
  EXPECT_TRUE(stdfs::is_directory(store_dir_ / "zones/QuellonZone/records"));
}

TEST_F(CloudKitLibraryTest, InitHandlesZoneAndAccountFailures) {
  struct Case {
    const char* faults;
    int code;
    Json event;
  };
  // Code 14 from save_zone counts as the zone already existing, so init still succeeds. Any other
  // zone error gives 3, and a failed account check gives 2, each with the database's message.
  const Case cases[] = {
      {R"({"save_zone": {"error": {"code": 14}}})", 0,
       Json{{"event", "ready"}, {"container_id", "iCloud.com.quellon.app"}}},
      {R"({"save_zone": {"error": {"code": 15, "message": "zone refused"}}})", 3,
       error_event("zone_create_failed", {{"message", "zone refused"}})},
      {R"({"account_status": {"error": {"code": 4, "message": "offline"}}})", 2,
       error_event("account_check_failed", {{"message", "offline"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    set_faults(c.faults);
    EXPECT_EQ(api().init(), c.code);
    EXPECT_THAT(drain(), ::testing::ElementsAre(c.event));
  }
}

TEST_F(CloudKitLibraryTest, InitTimesOutAndItsReadyStillArrives) {
  ::setenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.01", 1);  // 30 s -> 0.3 s
  set_faults(R"({"account_status": {"queue_delay": 150}})");  // 1.5 s
  const auto started = std::chrono::steady_clock::now();
  // After 0.3 s init gives up with 2. Its detached work goes on, and its ready is pushed about 1.2
  // s later.
  EXPECT_EQ(api().init(), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_THAT(drain(), ::testing::ElementsAre(error_event("init_timeout")));
  EXPECT_THAT(collect(1), ::testing::ElementsAre(Json{{"event", "ready"}, {"container_id", "iCloud.com.quellon.app"}}));
}

// --- write-back ----------------------------------------------------------------

TEST_F(CloudKitLibraryTest, SlowWriteBackTimesOutAtTheDeadlineAndCompletesLater) {
  // The record has no audio; the fault only slows the fetch that starts the write-back.
  seed_waiting(id("r"), 1000);
  ::setenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.01", 1);  // 55 s -> 0.55 s
  set_faults(R"({"fetch": {"queue_delay": 300}})");          // 3 s
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(api().update_recording(id("r").c_str(), "文字起こし", nullptr), 3);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 550ms);
  // The upper bound shows the call returned at its deadline instead of waiting for the 3 s work.
  EXPECT_LT(waited, 3000ms);
  EXPECT_THAT(drain(), ::testing::ElementsAre(error_event("update_timeout", {{"recording_id", id("r")}})));
  // At the time-out nothing is written yet; the later event proves the detached work still saves
  // the transcript.
  EXPECT_EQ(field<std::int64_t>(*stored(id("r")), "processedOnMac"), 0);

  EXPECT_THAT(collect(1), ::testing::ElementsAre(Json{{"event", "update_complete"}, {"recording_id", id("r")}}));
  EXPECT_EQ(field<std::string>(*stored(id("r")), "transcript"), "文字起こし");
}

TEST_F(CloudKitLibraryTest, WriteBackMarksTheRecordTakenOver) {
  // Seeded with audio to show the write-back keeps the asset and other untouched fields.
  seed_waiting(id("r"), 1000, "AUDIO");
  ASSERT_EQ(api().update_recording(id("r").c_str(), "text", "## summary"), 0);
  EXPECT_THAT(drain(), ::testing::ElementsAre(Json{{"event", "update_complete"}, {"recording_id", id("r")}}));
  // Taken after the first update, so the modifiedAt check below proves the all-null update itself
  // wrote the record.
  const double before_null_update = now_seconds();

  // NULL leaves a field alone and still marks the record.
  ASSERT_EQ(api().update_recording(id("r").c_str(), nullptr, nullptr), 0);
  auto r = *stored(id("r"));
  EXPECT_EQ(field<std::string>(r, "transcript"), "text");
  EXPECT_EQ(field<std::string>(r, "summary"), "## summary");
  EXPECT_EQ(field<std::int64_t>(r, "processedOnMac"), 1);
  EXPECT_EQ(field<std::string>(r, "processingStatus"), "done");
  EXPECT_GE(field<Date>(r, "modifiedAt").seconds_since_1970, before_null_update);
  EXPECT_FALSE(field<Asset>(r, "audioAsset").file.empty());
  EXPECT_EQ(field<std::string>(r, "title"), "title of " + id("r"));

  // An empty string does replace.
  ASSERT_EQ(api().update_recording(id("r").c_str(), "", nullptr), 0);
  EXPECT_EQ(field<std::string>(*stored(id("r")), "transcript"), "");
  // One event each for the null update and the empty-string update.
  EXPECT_EQ(drain().size(), 2u);

  // A taken-over record is no longer reported.
  api().poll();
  ASSERT_TRUE(polls_ended());
  EXPECT_TRUE(drain().empty());
}

TEST_F(CloudKitLibraryTest, WriteBackToADeletedRecordWritesNothing) {
  // A missing record is not an error: 0, a skip event and no record created.
  EXPECT_EQ(api().update_recording(id("gone").c_str(), "text", "summary"), 0);
  EXPECT_THAT(drain(), ::testing::ElementsAre(Json{{"event", "update_skipped_deleted"}, {"recording_id", id("gone")}}));
  EXPECT_FALSE(stored(id("gone")));
}

TEST_F(CloudKitLibraryTest, WriteBackFailuresCarryTheMessage) {
  seed_waiting(id("r"), 1000);
  // Both a failed save and a failed fetch give 2. Their events carry the database's message but no
  // recording_id, and the record keeps processedOnMac 0.
  set_faults(R"({"save": {"error": {"code": 15, "message": "save refused"}}})");
  EXPECT_EQ(api().update_recording(id("r").c_str(), "text", nullptr), 2);
  set_faults(R"({"fetch": {"error": {"code": 4, "message": "no network"}}})");
  EXPECT_EQ(api().update_recording(id("r").c_str(), "text", nullptr), 2);
  EXPECT_THAT(drain(), ::testing::ElementsAre(error_event("update_failed", {{"message", "save refused"}}),
                                              error_event("update_failed", {{"message", "no network"}})));
  EXPECT_EQ(field<std::int64_t>(*stored(id("r")), "processedOnMac"), 0);
}

TEST_F(CloudKitLibraryTest, InvalidUtf8ArgumentsAreReplaced) {
  // 0xFF cannot appear in UTF-8; it comes back in the event as U+FFFD (EF BF BD).
  const std::string bad = id("bad") + "\xff";
  EXPECT_EQ(api().update_recording(bad.c_str(), nullptr, nullptr), 0);
  EXPECT_THAT(drain(), ::testing::ElementsAre(Json{{"event", "update_skipped_deleted"},
                                                   {"recording_id", id("bad") + "\xEF\xBF\xBD"}}));
}

// --- polling -------------------------------------------------------------------

TEST_F(CloudKitLibraryTest, PollReportsTheNewestFiftyEveryTimeAndOlderOnesOnce) {
  // Recorded times 1000..1059 make rec159 the newest. Suffixes 100..159 keep every id the same
  // length.
  for (int i = 0; i < 60; ++i) seed_waiting(id("rec") + std::to_string(100 + i), 1000.0 + i);
  std::vector<std::string> newest_first;
  for (int i = 59; i >= 0; --i) newest_first.push_back(id("rec") + std::to_string(100 + i));

  api().poll();
  // The first poll reports all sixty, newest first: fifty from the first page and ten beyond it.
  auto first = collect(60);
  EXPECT_EQ(ids_of(first), newest_first);
  ASSERT_TRUE(polls_ended());
  EXPECT_TRUE(drain().empty());

  // A finished poll lets the next one start at once; the older ten were read within the interval.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(poll_now());
    auto again = collect(50);
    ASSERT_TRUE(polls_ended());
    EXPECT_TRUE(drain().empty());
    // Later polls report only the fifty newest. The ten older ones were already read once and are
    // not read again within the interval.
    EXPECT_EQ(ids_of(again), std::vector<std::string>(newest_first.begin(), newest_first.begin() + 50));
  }
}

TEST_F(CloudKitLibraryTest, PollEventCarriesTheRecordFields) {
  // The record name differs from recordingID, and the event carries recordingID. A missing
  // sourceDevice shows as "unknown", empty strings pass through, and summary is not part of the
  // event.
  auto r = cloudkit::new_record("Recording", id("name"));
  r.set("recordingID", id("rec"));
  r.set("title", std::string("週次定例"));
  r.set("processingStatus", std::string(""));
  r.set("transcript", std::string("話者1: こんにちは"));
  r.set("summary", std::string(""));
  r.set("processedOnMac", std::int64_t{0});
  r.set("recordedAt", Date{1767315600.5});
  r.set("duration", 61.25);
  ASSERT_TRUE(LocalStore(store_dir_).save_record(cloudkit::zone_name, r, {}));
  api().poll();
  EXPECT_THAT(collect(1), ::testing::ElementsAre(Json{{"event", "new_recording"},
                                                      {"recording_id", id("rec")},
                                                      {"title", "週次定例"},
                                                      {"source_device", "unknown"},
                                                      {"processing_status", ""},
                                                      {"transcript", "話者1: こんにちは"},
                                                      {"recorded_at_epoch", 1767315600.5},
                                                      {"duration_sec", 61.25}}));
}

TEST_F(CloudKitLibraryTest, DictionaryRecordNeverAppearsInPolls) {
  seed_waiting(id("waiting"), 1000);
  // The dictionary is stored in the same zone as the recordings; only the waiting recording is
  // reported.
  ASSERT_EQ(api().upload_dictionary(R"({"people":{},"terms":{}})"), 0);
  drain();
  api().poll();
  ASSERT_TRUE(polls_ended());
  EXPECT_THAT(ids_of(drain()), ::testing::ElementsAre(id("waiting")));
}

TEST_F(CloudKitLibraryTest, PollFailures) {
  seed_waiting(id("r"), 1000);
  // Code 11 ends the poll without an event. Code 4 below gives poll_failed with the message, once
  // poll_now has waited for the first poll to end.
  set_faults(R"({"query": {"error": {"code": 11}}})");
  api().poll();
  ASSERT_TRUE(polls_ended());
  EXPECT_TRUE(drain().empty());  // "not found" ends a poll quietly

  set_faults(R"({"query": {"error": {"code": 4, "message": "offline"}}})");
  ASSERT_TRUE(poll_now());
  EXPECT_THAT(collect(1), ::testing::ElementsAre(error_event("poll_failed", {{"message", "offline"}})));
}

TEST_F(CloudKitLibraryTest, RecordFailingInTheFullFetchIsTriedAgainLater) {
  // Fifty-three records fill one page of fifty plus three older ones. The oldest fails in the
  // fetch of those beyond the page, so the first poll reports 52.
  for (int i = 0; i < 53; ++i) seed_waiting(id("rec") + std::to_string(100 + i), 1000.0 + i);
  const std::string failing = id("rec100");  // the oldest: beyond the first page
  set_faults(R"({"fetch": {"record_errors": {")" + failing + R"(": {"code": 15}}}})");
  api().poll();
  auto first = collect(52);
  ASSERT_TRUE(polls_ended());
  EXPECT_TRUE(drain().empty());
  EXPECT_THAT(ids_of(first), ::testing::Not(::testing::Contains(failing)));

  clear_faults();
  ASSERT_TRUE(poll_now());
  // Fifty newest plus the one that failed makes 51. It comes last, being the oldest, while the
  // other two past the page stay unread.
  auto second = collect(51);
  EXPECT_EQ(second.size(), 51u);
  EXPECT_EQ(ids_of(second).back(), failing);  // the others beyond the first page are not read again
}

TEST_F(CloudKitLibraryTest, PollIsSingleFlight) {
  seed_waiting(id("r"), 1000);
  // Unscaled, the 2 s query keeps the first poll running while the second call arrives.
  set_faults(R"({"query": {"queue_delay": 2}})");
  api().poll();
  api().poll();  // the first is young and still running: nothing starts
  ASSERT_EQ(noted("poll started"), 1u);
  ASSERT_TRUE(polls_ended());
  EXPECT_EQ(ids_of(drain()), std::vector<std::string>{id("r")});

  clear_faults();
  ASSERT_TRUE(poll_now());  // the first has ended: this one starts at once
  EXPECT_EQ(collect(1).size(), 1u);
}

TEST_F(CloudKitLibraryTest, OldPollIsCancelledAndReplaced) {
  seed_waiting(id("r"), 1000);
  ::setenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.005", 1);  // 120 s -> 0.6 s
  set_faults(R"({"query": {"queue_delay": 2000}})");          // 10 s, cancellable
  api().poll();
  const auto asked = std::chrono::steady_clock::now();
  // Inside its query: the faults cleared reach only the next poll.
  ASSERT_TRUE(until_noted("query", 1));
  clear_faults();
  std::this_thread::sleep_until(asked + 700ms);  // past its age limit
  api().poll();
  ASSERT_EQ(noted("poll started"), 2u);
  ASSERT_TRUE(polls_ended());
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  // The old poll notices inside its query and fails with the cancellation; the new one reports.
  EXPECT_THAT(events, ::testing::Contains(error_event("poll_failed", {{"message", "The operation was cancelled"}})));
  EXPECT_THAT(ids_of(events), ::testing::Contains(id("r")));
}

TEST_F(CloudKitLibraryTest, AtMostThreePollTasksAlive) {
  seed_waiting(id("r"), 1000);
  ::setenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.005", 1);                // 120 s -> 0.6 s
  // Calls at about 0, 0.7, 1.4 and 2.1 s each find the running poll past 0.6 s and cancel it. The
  // first three start a new poll; the fourth finds three still alive in their 5 s query and starts
  // none.
  set_faults(R"({"query": {"queue_delay": 1000, "cancellable": false}})");  // 5 s, deaf to cancel
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(700ms);
    api().poll();  // each call finds the running poll old: it is cancelled; the fourth finds three alive
  }
  ASSERT_EQ(noted("poll started"), 3u);
  // Cancelled polls end without events.
  ASSERT_TRUE(polls_ended());
  // Even an operation deaf to cancel ends its poll with no event once it returns.
  EXPECT_TRUE(drain().empty());
  clear_faults();
  ASSERT_TRUE(poll_now());
  EXPECT_EQ(ids_of(collect(1)), std::vector<std::string>{id("r")});
}

// --- audio fetch ---------------------------------------------------------------

TEST_F(CloudKitLibraryTest, FetchAudioOutcomes) {
  // The cases run in order against the same output folder. The first case replaces an existing
  // file, the next creates a new one, and the rest fail without leaving files.
  seed_waiting(id("with"), 1000, "AUDIO-BYTES");
  seed_waiting(id("without"), 1000);
  const auto out = dir_ / "out";
  stdfs::create_directories(out / "a-folder");
  ASSERT_TRUE(base::fs::write_file(out / "a-folder/keep.txt", "keep"));
  ASSERT_TRUE(base::fs::write_file(out / "existing.m4a", "OLD"));
  const std::string long_name = std::string(250, 'x');
  ASSERT_TRUE(base::fs::write_file(out / long_name, "OLD"));

  struct Case {
    std::string recording;
    stdfs::path dest;
    int code;
    std::string event_code;  // "" for fetch_complete
    std::string dest_content_after;
  };
  const Case cases[] = {
      {id("with"), out / "existing.m4a", 0, "", "AUDIO-BYTES"},
      {id("with"), out / "new.m4a", 0, "", "AUDIO-BYTES"},
      {id("without"), out / "none.m4a", 1, "no_asset", ""},
      {id("unknown"), out / "unknown.m4a", 2, "fetch_failed", ""},
      {id("with"), out / "missing-folder/x.m4a", 2, "fetch_failed", ""},
      // A folder in the way stays, contents and all.
      {id("with"), out / "a-folder", 2, "fetch_failed", ""},
      // The copy cannot be made beside this name: the old file stays whole.
      {id("with"), out / long_name, 2, "fetch_failed", "OLD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.string());
    EXPECT_EQ(api().fetch_audio(c.recording.c_str(), c.dest.c_str()), c.code);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    if (c.event_code.empty()) {
      // Success returns 0 with the path as given. A missing asset gives 1 and names the recording.
      // Other failures give 2 with a non-empty message but no recording_id.
      EXPECT_EQ(events[0], (Json{{"event", "fetch_complete"}, {"recording_id", c.recording}, {"path", c.dest}}));
    } else if (c.event_code == "no_asset") {
      EXPECT_EQ(events[0], error_event("no_asset", {{"recording_id", c.recording}}));
    } else {
      EXPECT_EQ(events[0]["code"], "fetch_failed");
      EXPECT_FALSE(events[0]["message"].get<std::string>().empty());
      EXPECT_FALSE(events[0].contains("recording_id"));
    }
    if (!c.dest_content_after.empty()) {
      EXPECT_EQ(*base::fs::read_file(c.dest), c.dest_content_after);
    }
  }
  EXPECT_EQ(*base::fs::read_file(out / "a-folder/keep.txt"), "keep");
  // No temporary copies are left behind.
  std::size_t entries = 0;
  // Four entries prove that no temporary copy remains from any case, successful or failed.
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, 4u);  // a-folder, existing.m4a, new.m4a, the long name
}

// The copy that arrives after the call gave up goes into the folder the
// destination named when the fetch was asked for, though a link on the way
// there leads elsewhere by then.
TEST_F(CloudKitLibraryTest, FetchAudioTimesOutAndTheCopyArrivesLater) {
  seed_waiting(id("r"), 1000, "AUDIO");
  ::setenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.001", 1);  // 870 s -> 0.87 s
  set_faults(R"({"fetch": {"queue_delay": 2500}})");         // 2.5 s
  stdfs::create_directories(dir_ / "asked");
  stdfs::create_directories(dir_ / "elsewhere");
  stdfs::create_directory_symlink(dir_ / "asked", dir_ / "through");
  const auto dest = dir_ / "through" / "late.m4a";
  EXPECT_EQ(api().fetch_audio(id("r").c_str(), dest.c_str()), 2);
  EXPECT_THAT(drain(), ::testing::ElementsAre(error_event("fetch_timeout", {{"recording_id", id("r")}})));
  stdfs::remove(dir_ / "through");
  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "through");
  EXPECT_THAT(collect(1), ::testing::ElementsAre(Json{{"event", "fetch_complete"}, {"recording_id", id("r")},
                                                      {"path", dest.string()}}));
  EXPECT_EQ(*base::fs::read_file(dir_ / "asked" / "late.m4a"), "AUDIO");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "elsewhere"));
}

// --- meeting upload ------------------------------------------------------------

std::string payload(const Json& j) { return j.dump(); }

// "extra" is ignored. The +09:00 offset gives 01:00 UTC, i.e. 1767315600. Thirteen fields means
// the ten from the payload and fixed values plus createdAt, modifiedAt and recordingID, and
// nothing else.
TEST_F(CloudKitLibraryTest, UploadCreatesTheRecord) {
  const double before = now_seconds();
  const Json meeting{{"recording_id", id("m")},     {"title", "設計レビュー"},
                     {"recorded_at", "2026-01-02T10:00:00+09:00"},
                     {"duration_sec", 1800},         {"transcript_text", "本文"},
                     {"summary_markdown", "# 要約"}, {"folder_id", "f-1"},
                     {"folder_name", "案件A"},       {"extra", true}};
  EXPECT_EQ(api().upload_meeting(payload(meeting).c_str()), 0);
  EXPECT_THAT(drain(), ::testing::ElementsAre(Json{{"event", "upload_complete"}, {"recording_id", id("m")}}));
  auto r = *stored(id("m"));
  EXPECT_EQ(r.record_type, "Recording");
  EXPECT_EQ(field<std::string>(r, "recordingID"), id("m"));
  EXPECT_GE(field<Date>(r, "createdAt").seconds_since_1970, before);
  EXPECT_GE(field<Date>(r, "modifiedAt").seconds_since_1970, before);
  EXPECT_EQ(field<std::string>(r, "title"), "設計レビュー");
  EXPECT_EQ(field<Date>(r, "recordedAt").seconds_since_1970, 1767315600.0);
  EXPECT_EQ(field<double>(r, "duration"), 1800.0);
  EXPECT_EQ(field<std::string>(r, "transcript"), "本文");
  EXPECT_EQ(field<std::string>(r, "summary"), "# 要約");
  EXPECT_EQ(field<std::string>(r, "folderReference"), "f-1");
  EXPECT_EQ(field<std::string>(r, "folderName"), "案件A");
  EXPECT_EQ(field<std::string>(r, "sourceDevice"), "mac");
  EXPECT_EQ(field<std::string>(r, "processingStatus"), "done");
  EXPECT_EQ(field<std::int64_t>(r, "processedOnMac"), 1);
  EXPECT_EQ(r.fields.size(), 13u);
}

// Unset folder fields come from empty strings. The transcript and duration are kept because a null
// or a non-string value does not replace them. The asset, set only by the phone, survives the
// upload.
TEST_F(CloudKitLibraryTest, UploadAgainKeepsWhatItDoesNotSet) {
  // The phone's record, seeded by the command-line tool in a process of its own.
  const auto audio = dir_ / "phone.m4a";
  ASSERT_TRUE(base::fs::write_file(audio, "PHONE-AUDIO"));
  const std::string ckstore = std::string(std::getenv("QUELLON_BIN_DIR")) + "/ckstore";
  auto seeded = base::run({ckstore, "--store", store_dir_.string(), "seed", id("m"), "--audio", audio.string(),
                           "--title", "phone title", "--transcript", "phone transcript", "--duration", "42"},
                          10s);
  ASSERT_TRUE(seeded && seeded->status.success()) << (seeded ? seeded->err : seeded.error());

  const double before = now_seconds();
  const Json meeting{{"recording_id", id("m")}, {"title", "Mac title"}, {"folder_id", ""}, {"folder_name", ""},
                     {"duration_sec", nullptr}, {"transcript_text", 7}};
  ASSERT_EQ(api().upload_meeting(payload(meeting).c_str()), 0);
  auto r = *stored(id("m"));
  EXPECT_EQ(field<std::string>(r, "title"), "Mac title");
  EXPECT_EQ(field<std::string>(r, "transcript"), "phone transcript");
  EXPECT_EQ(field<double>(r, "duration"), 42.0);
  EXPECT_EQ(*base::fs::read_file(field<Asset>(r, "audioAsset").file), "PHONE-AUDIO");
  EXPECT_FALSE(r.get("folderReference"));
  EXPECT_FALSE(r.get("folderName"));
  EXPECT_FALSE(r.get("createdAt"));  // only a record the library creates gets one
  EXPECT_GE(field<Date>(r, "recordedAt").seconds_since_1970, before);  // no "recorded_at": the current time
  EXPECT_EQ(field<std::int64_t>(r, "processedOnMac"), 1);
  EXPECT_EQ(field<std::string>(r, "sourceDevice"), "mac");
}

// The same id is reused, so each case overwrites recordedAt. The last case's form is not an
// Internet date-time and falls back to the current time rather than failing.
TEST_F(CloudKitLibraryTest, UploadReadsRecordedAtInBothInternetForms) {
  const double before = now_seconds();
  struct Case {
    const char* text;
    std::optional<double> expected;  // nullopt: the current time
  };
  const Case cases[] = {
      {"2026-01-02T01:00:00Z", 1767315600.0},
      {"2026-01-02T10:00:00.250+09:00", 1767315600.25},
      {"2026/01/02 10:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(api().upload_meeting(payload(Json{{"recording_id", id("m")}, {"recorded_at", c.text}}).c_str()), 0);
    const double got = field<Date>(*stored(id("m")), "recordedAt").seconds_since_1970;
    if (c.expected) {
      EXPECT_DOUBLE_EQ(got, *c.expected);
    } else {
      EXPECT_GE(got, before);
    }
  }
}

// Each payload is refused: a non-object, a missing, empty, numeric or null id, text that is not
// JSON, unterminated JSON, and the empty string. Each gives 2 and exactly one event.
TEST_F(CloudKitLibraryTest, UploadRefusesInvalidPayloads) {
  for (const char* bad : {"[]", "{}", R"({"recording_id":""})", R"({"recording_id":5})", R"({"recording_id":null})",
                          "not json", R"({"recording_id":"x")", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(api().upload_meeting(bad), 2);
    char* text = api().drain();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, R"([{"event":"error","code":"upload_invalid_payload"}])");
    api().free_string(text);
  }
  // "x" is the id in the unterminated payload; no record was created for it.
  EXPECT_FALSE(stored("x"));
}

TEST_F(CloudKitLibraryTest, UploadIsBusyWhileTheSameIdIsInFlight) {
  // Unscaled, 1.5 s of queue delay. The first upload runs on its own thread so the second can be
  // made while the first holds the id.
  set_faults(R"({"fetch": {"queue_delay": 1.5}})");
  const std::string body = payload(Json{{"recording_id", id("m")}, {"title", "first"}});
  std::atomic<std::int32_t> first_code = -1;
  std::thread first([&] { first_code = api().upload_meeting(body.c_str()); });
  // The first holds its id through a 1.5 s wait in the queue, taken before
  // its fetch began.
  ASSERT_TRUE(until_noted("fetch", 1));
  EXPECT_EQ(api().upload_meeting(payload(Json{{"recording_id", id("m")}, {"title", "second"}}).c_str()), 4);
  // first_code still being -1 proves the busy answer came at once rather than after waiting for
  // the first upload.
  EXPECT_EQ(first_code.load(), -1);  // answered while the first is still under way, not after it
  EXPECT_THAT(drain(), ::testing::ElementsAre(error_event("upload_busy", {{"recording_id", id("m")}})));
  // A different id is not held up by it.
  clear_faults();
  EXPECT_EQ(api().upload_meeting(payload(Json{{"recording_id", id("other")}}).c_str()), 0);
  first.join();
  EXPECT_EQ(first_code, 0);
  EXPECT_EQ(field<std::string>(*stored(id("m")), "title"), "first");
  EXPECT_EQ(api().upload_meeting(payload(Json{{"recording_id", id("m")}, {"title", "third"}}).c_str()), 0);
  EXPECT_EQ(field<std::string>(*stored(id("m")), "title"), "third");
}

TEST_F(CloudKitLibraryTest, UploadTimeOutKeepsTheIdBusyUntilTheWorkEnds) {
  ::setenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.01", 1);  // 55 s -> 0.55 s
  set_faults(R"({"fetch": {"queue_delay": 250}})");          // 2.5 s
  const std::string body = payload(Json{{"recording_id", id("m")}});
  // The time-out answers 3 while the work goes on, so the same id at once gets 4. The id frees
  // only when upload_complete arrives.
  EXPECT_EQ(api().upload_meeting(body.c_str()), 3);
  EXPECT_EQ(api().upload_meeting(body.c_str()), 4);
  EXPECT_THAT(drain(), ::testing::ElementsAre(error_event("upload_timeout", {{"recording_id", id("m")}}),
                                              error_event("upload_busy", {{"recording_id", id("m")}})));
  EXPECT_THAT(collect(1), ::testing::ElementsAre(Json{{"event", "upload_complete"}, {"recording_id", id("m")}}));
  // The id is free again. At full time limits: the short one is only for the
  // time-out above, and a loaded machine may take longer for a whole upload.
  clear_faults();
  ::unsetenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE");
  EXPECT_EQ(api().upload_meeting(body.c_str()), 0);
}

TEST_F(CloudKitLibraryTest, UploadFailuresCarryIdAndMessage) {
  const std::string body = payload(Json{{"recording_id", id("m")}});
  // Both a failed fetch and a failed save give 2 with the id and the database's message. Neither
  // leaves a record behind.
  set_faults(R"({"fetch": {"error": {"code": 4, "message": "no network"}}})");
  EXPECT_EQ(api().upload_meeting(body.c_str()), 2);
  set_faults(R"({"save": {"error": {"code": 15, "message": "save refused"}}})");
  EXPECT_EQ(api().upload_meeting(body.c_str()), 2);
  EXPECT_THAT(drain(), ::testing::ElementsAre(
                           error_event("upload_failed", {{"recording_id", id("m")}, {"message", "no network"}}),
                           error_event("upload_failed", {{"recording_id", id("m")}, {"message", "save refused"}})));
  EXPECT_FALSE(stored(id("m")));
}

// --- dictionary ----------------------------------------------------------------

TEST_F(CloudKitLibraryTest, DictionaryUploadCreatesThenReplacesItsRecord) {
  // The dictionary uses a fixed record name and stores the text verbatim in transcript, unparsed.
  // recordedAt is the epoch and duration an integer 0. Ten fields means exactly these plus the
  // timestamps.
  const double before = now_seconds();
  ASSERT_EQ(api().upload_dictionary(R"({"people":{"たなか":"田中"}})"), 0);
  auto first = *stored("quellon-user-dictionary");
  EXPECT_EQ(field<std::string>(first, "recordingID"), "quellon-user-dictionary");
  EXPECT_EQ(field<std::string>(first, "title"), "");
  EXPECT_EQ(field<std::string>(first, "sourceDevice"), "mac");
  EXPECT_EQ(field<std::string>(first, "processingStatus"), "dictionary");
  EXPECT_EQ(field<std::int64_t>(first, "processedOnMac"), 1);
  EXPECT_EQ(field<std::string>(first, "transcript"), R"({"people":{"たなか":"田中"}})");
  EXPECT_EQ(field<Date>(first, "recordedAt").seconds_since_1970, 0.0);
  EXPECT_EQ(field<std::int64_t>(first, "duration"), 0);
  EXPECT_GE(field<Date>(first, "createdAt").seconds_since_1970, before);
  EXPECT_EQ(first.fields.size(), 10u);

  // The pause makes the second modifiedAt measurably later than the first.
  std::this_thread::sleep_for(20ms);
  // Text that is not JSON is accepted too. The replace keeps createdAt and moves modifiedAt
  // forward.
  ASSERT_EQ(api().upload_dictionary("not json at all"), 0);
  auto second = *stored("quellon-user-dictionary");
  EXPECT_EQ(field<std::string>(second, "transcript"), "not json at all");
  EXPECT_EQ(field<Date>(second, "createdAt").seconds_since_1970, field<Date>(first, "createdAt").seconds_since_1970);
  EXPECT_GT(field<Date>(second, "modifiedAt").seconds_since_1970, field<Date>(first, "modifiedAt").seconds_since_1970);
  EXPECT_THAT(drain(), ::testing::ElementsAre(Json{{"event", "dictionary_upload_complete"}},
                                              Json{{"event", "dictionary_upload_complete"}}));
}

TEST_F(CloudKitLibraryTest, DictionaryUploadFailureAndTimeOut) {
  // A refused save gives 2 with its message. A 1.5 s fetch delay then outlasts the scaled
  // deadline, giving 3, and the completion still arrives afterwards.
  set_faults(R"({"save": {"error": {"code": 15, "message": "save refused"}}})");
  EXPECT_EQ(api().upload_dictionary("{}"), 2);
  EXPECT_THAT(drain(), ::testing::ElementsAre(error_event("dictionary_upload_failed", {{"message", "save refused"}})));

  ::setenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.01", 1);
  set_faults(R"({"fetch": {"queue_delay": 150}})");
  EXPECT_EQ(api().upload_dictionary("{}"), 3);
  EXPECT_THAT(drain(), ::testing::ElementsAre(error_event("dictionary_upload_timeout")));
  EXPECT_THAT(collect(1), ::testing::ElementsAre(Json{{"event", "dictionary_upload_complete"}}));
}

// --- ckstore -------------------------------------------------------------------

TEST_F(CloudKitLibraryTest, CkstoreSeedsWaitingRecordingsAndDumpsThem) {
  // The tool runs as a process of its own against the same store. Its default device shows up in
  // the poll event, and its --audio file becomes the asset that fetch_audio copies out.
  const std::string ckstore = std::string(std::getenv("QUELLON_BIN_DIR")) + "/ckstore";
  const auto audio = dir_ / "voice.m4a";
  ASSERT_TRUE(base::fs::write_file(audio, "VOICE"));
  auto seeded = base::run({ckstore, "--store", store_dir_.string(), "seed", id("p"), "--audio", audio.string(),
                           "--title", "電話の録音", "--recorded-at", "2026-01-02T10:00:00+09:00"},
                          10s);
  ASSERT_TRUE(seeded && seeded->status.success());
  api().poll();
  auto events = collect(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["title"], "電話の録音");
  EXPECT_EQ(events[0]["source_device"], "iphone");
  EXPECT_EQ(events[0]["recorded_at_epoch"], 1767315600.0);
  const auto dest = dir_ / "voice-copy.m4a";
  EXPECT_EQ(api().fetch_audio(id("p").c_str(), dest.c_str()), 0);
  EXPECT_EQ(*base::fs::read_file(dest), "VOICE");

  auto dumped = base::run({ckstore, "--store", store_dir_.string(), "dump", id("p")}, 10s);
  ASSERT_TRUE(dumped && dumped->status.success());
  auto doc = base::json::parse(dumped->out);
  ASSERT_TRUE(doc && doc->size() == 1u);
  // dump writes each field with its type: the integer 0 for processedOnMac, and an "asset" entry
  // for the audio.
  EXPECT_EQ((*doc)[0]["fields"]["processedOnMac"], (base::json::Ordered{{"type", "integer"}, {"value", 0}}));
  EXPECT_EQ((*doc)[0]["fields"]["audioAsset"]["type"], "asset");

  // `seed` without an ID is a usage error, exit status 2.
  auto usage = base::run({ckstore, "--store", store_dir_.string(), "seed"}, 10s);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status.code, 2);
}

}  // namespace
