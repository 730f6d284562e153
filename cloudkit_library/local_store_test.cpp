/*
 * Tests LocalStore through its CloudDb methods against a fresh temporary folder per test, with the
 * store in a "store" subfolder so fault files and asset sources sit beside it rather than inside
 * it. Faults are injected by writing JSON to a file and pointing QUELLON_TEST_CLOUDKIT_FAULTS at
 * it, and injected waits are shrunk by QUELLON_TEST_CLOUDKIT_TIME_SCALE; SetUp and TearDown clear
 * both so no test leaks them into the next. The tests cover typed round trips, field selection,
 * saves that merge by changed keys, filtered and paged queries, per-record failures, error codes,
 * delays and cancellation, the operations layer over a configured store, and two processes writing
 * at once.
 */
#include "cloudkit_library/local_store.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing.hpp"
#include "cloudkit_library/operations.hpp"
#include "cloudkit_library/test_hooks.hpp"

namespace cloudkit {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// SetUp creates only this zone, so any other zone name reaches the zone_not_found path.
constexpr const char* zone = "QuellonZone";

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it is given the string's
    // writable buffer.
    std::string pattern = (stdfs::temp_directory_path() / "ckstore-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::unsetenv("QUELLON_TEST_CLOUDKIT_FAULTS");
    ::unsetenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE");
    // The store is built only after the fault variables are cleared, so its first save_zone runs
    // without injected faults.
    store_ = std::make_unique<LocalStore>(dir_ / "store");
    ASSERT_TRUE(store_->save_zone(zone));
  }
  void TearDown() override {
    ::unsetenv("QUELLON_TEST_CLOUDKIT_FAULTS");
    ::unsetenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE");
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // The store reads the variable on each call, so a later unsetenv turns faults off at once, as
  // the partial-failure test relies on.
  void set_faults(const std::string& json) {
    auto path = dir_ / "faults.json";
    ASSERT_TRUE(base::fs::write_file(path, json));
    ::setenv("QUELLON_TEST_CLOUDKIT_FAULTS", path.c_str(), 1);
  }

  // A nullopt recorded_at leaves the field out entirely, which is how the query test gets a record
  // that sorts with no date.
  void save(const std::string& name, std::int64_t processed, std::optional<double> recorded_at) {
    auto r = new_record("Recording", name);
    r.set("processedOnMac", processed);
    if (recorded_at) r.set("recordedAt", Date{*recorded_at});
    auto saved = store_->save_record(zone, r, {});
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Empty keys return every field; EXPECT is used because a fatal ASSERT cannot return a Record,
  // and results.at throws if nothing came back.
  Record fetch_one(const std::string& name, std::vector<std::string> keys = {}) {
    auto outcome = store_->fetch_records(zone, {name}, keys, {}, nullptr);
    EXPECT_FALSE(outcome.operation_error.has_value());
    EXPECT_EQ(outcome.results.size(), 1u);
    return std::get<Record>(outcome.results.at(0).result);
  }

  stdfs::path dir_;
  std::unique_ptr<LocalStore> store_;
};

TEST_F(LocalStoreTest, TypedFieldsAndAssetsRoundTrip) {
  auto audio = dir_ / "take.m4a";
  ASSERT_TRUE(base::fs::write_file(audio, "AUDIO-BYTES"));
  // The slash and dots in the name must be percent-encoded; the file checked at the end shows '/'
  // as %2F and '.' as %2E.
  auto r = new_record("Recording", "rec/../1");
  r.set("title", std::string("会議"));
  r.set("duration", 12.5);
  r.set("processedOnMac", std::int64_t{0});
  r.set("recordedAt", Date{1767315600.25});
  r.set("audioAsset", Asset{audio.string()});
  ASSERT_TRUE(store_->save_record(zone, r, {}));
  // Overwriting the source after the save proves the store copied the bytes rather than keeping
  // the path.
  ASSERT_TRUE(base::fs::write_file(audio, "CHANGED"));  // the store holds its own copy

  Record got = fetch_one("rec/../1");
  EXPECT_EQ(got.record_type, "Recording");
  EXPECT_EQ(std::get<std::string>(*got.get("title")), "会議");
  EXPECT_EQ(std::get<double>(*got.get("duration")), 12.5);
  EXPECT_EQ(std::get<std::int64_t>(*got.get("processedOnMac")), 0);
  EXPECT_EQ(std::get<Date>(*got.get("recordedAt")).seconds_since_1970, 1767315600.25);
  const auto& asset = std::get<Asset>(*got.get("audioAsset"));
  EXPECT_EQ(*base::fs::read_file(asset.file), "AUDIO-BYTES");
  // Names cannot leave their folder.
  EXPECT_TRUE(stdfs::path(asset.file).lexically_normal().string().starts_with((dir_ / "store").string()));
  EXPECT_TRUE(stdfs::exists(dir_ / "store/zones/QuellonZone/records/rec%2F%2E%2E%2F1.json"));
}

TEST_F(LocalStoreTest, DesiredKeysLimitTheFieldsReturned) {
  save("a", 0, 100);
  // "missing" matches no field and is silently dropped, leaving one field.
  Record got = fetch_one("a", {"recordedAt", "missing"});
  ASSERT_EQ(got.fields.size(), 1u);
  EXPECT_TRUE(got.get("recordedAt"));
  // A fetched record starts with no changed keys, so saving it unchanged would write nothing.
  EXPECT_TRUE(got.changed_keys.empty());
}

TEST_F(LocalStoreTest, SaveSendsOnlyChangedKeys) {
  auto r = new_record("Recording", "a");
  r.set("title", std::string("phone title"));
  r.set("transcript", std::string("phone text"));
  r.set("processedOnMac", std::int64_t{0});
  ASSERT_TRUE(store_->save_record(zone, r, {}));

  // Only title is fetched; transcript and processedOnMac become changed keys when set below.
  Record fetched = fetch_one("a", {"title"});
  fetched.set("transcript", std::string("mac text"));
  fetched.set("processedOnMac", std::int64_t{1});
  // A field changed by another device after our fetch survives our save.
  auto other = new_record("Recording", "a");
  other.set("title", std::string("renamed on phone"));
  ASSERT_TRUE(store_->save_record(zone, other, {}));
  // Saving fetched writes only transcript and processedOnMac, so its stale "phone title" never
  // overwrites the newer title.
  ASSERT_TRUE(store_->save_record(zone, fetched, {}));

  Record got = fetch_one("a");
  EXPECT_EQ(std::get<std::string>(*got.get("title")), "renamed on phone");
  EXPECT_EQ(std::get<std::string>(*got.get("transcript")), "mac text");
  EXPECT_EQ(std::get<std::int64_t>(*got.get("processedOnMac")), 1);
}

TEST_F(LocalStoreTest, QueryFiltersSortsAndPagesWithCursor) {
  for (int i = 0; i < 7; ++i) save("w" + std::to_string(i), 0, 1000.0 + i);
  save("done", 1, 5000);
  save("undated", 0, std::nullopt);
  auto phone_double = new_record("Recording", "as-double");
  phone_double.set("processedOnMac", 0.0);
  phone_double.set("recordedAt", Date{999});
  ASSERT_TRUE(store_->save_record(zone, phone_double, {}));
  auto other_type = new_record("Note", "note");
  other_type.set("processedOnMac", std::int64_t{0});
  ASSERT_TRUE(store_->save_record(zone, other_type, {}));

  // Record type, filter processedOnMac == 0, sort key and a false flag that here yields newest
  // first. Nine records match: the seven w records, as-double (whose 0.0 still equals the integer
  // filter) and undated, which sorts last; done fails the filter and note is another type.
  const Query q{"Recording", {"processedOnMac", 0}, "recordedAt", false};
  std::vector<std::string> names;
  QueryStart start = q;
  int pages = 0;
  for (;;) {
    // With a limit of 3 the nine matches come as [w6 w5 w4], [w3 w2 w1], [w0 as-double undated],
    // the last without a cursor.
    auto page = store_->query(zone, start, {"recordingID"}, 3, {}, nullptr);
    ASSERT_TRUE(page) << page.error().message;
    ++pages;
    for (const auto& r : page->results) names.push_back(r.record_name);
    if (!page->cursor) break;
    // w-new sorts before everything already returned, so a cursor that continues after w4 never
    // reaches it.
    if (pages == 1) save("w-new", 0, 9000);  // newer than the cursor: not in later pages
    start = *page->cursor;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_THAT(names, ::testing::ElementsAre("w6", "w5", "w4", "w3", "w2", "w1", "w0", "as-double", "undated"));
}

TEST_F(LocalStoreTest, ManyRecordFetchReportsFailuresPerRecord) {
  save("a", 0, 1);
  save("b", 0, 2);
  // Record b fails by injection while gone has no file and yields unknown_item; any per-record
  // failure makes the operation error partial_failure.
  set_faults(R"({"fetch": {"record_errors": {"b": {"code": 15, "message": "bad b"}}}})");
  auto outcome = store_->fetch_records(zone, {"a", "b", "gone"}, {}, {}, nullptr);
  ASSERT_EQ(outcome.results.size(), 3u);
  EXPECT_TRUE(outcome.results[0].ok());
  EXPECT_EQ(std::get<CkError>(outcome.results[1].result).message, "bad b");
  EXPECT_EQ(std::get<CkError>(outcome.results[2].result).code, ck_code::unknown_item);
  ASSERT_TRUE(outcome.operation_error);
  EXPECT_EQ(outcome.operation_error->code, ck_code::partial_failure);

  ::unsetenv("QUELLON_TEST_CLOUDKIT_FAULTS");
  // With faults cleared, the same fetch of existing records reports no operation error.
  EXPECT_FALSE(store_->fetch_records(zone, {"a", "b"}, {}, {}, nullptr).operation_error);
}

TEST_F(LocalStoreTest, ErrorCodesOfMissingZoneAccountAndName) {
  auto missing_zone = store_->query("OtherZone", Query{"Recording", {"processedOnMac", 0}, "recordedAt", false}, {},
                                    10, {}, nullptr);
  ASSERT_FALSE(missing_zone);
  EXPECT_EQ(missing_zone.error().code, ck_code::zone_not_found);

  auto unnamed = store_->save_record(zone, new_record("Recording", ""), {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().code, ck_code::invalid_arguments);

  // A restricted account makes later saves fail with not_authenticated.
  ASSERT_TRUE(store_->set_account_status(AccountStatus::restricted));
  EXPECT_EQ(*store_->account_status(), AccountStatus::restricted);
  auto refused = store_->save_record(zone, new_record("Recording", "a"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ck_code::not_authenticated);
}

TEST_F(LocalStoreTest, NoStoreConfiguredMeansNoAccount) {
  ::unsetenv("QUELLON_CLOUDKIT_STORE");
  // Without QUELLON_CLOUDKIT_STORE the opened database reports no_account and refuses zone
  // creation.
  auto db = open_private_database();
  EXPECT_EQ(*db->account_status(), AccountStatus::no_account);
  auto saved = db->save_zone(zone);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, ck_code::not_authenticated);
}

TEST_F(LocalStoreTest, InjectedDelaysMeetTimeOutsAndCancellation) {
  ::setenv("QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.01", 1);
  // With scale 0.01, a delay of 10 becomes 100 ms, queue_delay 40 becomes 400 ms, and queue_delay
  // 5000 becomes 50 s, whose half is the 25 s bound.
  const Limits limits{scaled(15), scaled(25)};  // 150 ms / 250 ms
  struct Case {
    const char* faults;
    bool cancel_after_50ms;
    int expected_code;  // 0: success
    std::chrono::milliseconds min_elapsed, max_elapsed;
  };
  // Where a wait must end before an injected one, the injected one is long
  // and the bound half of it; elsewhere the bound only guards against a hang.
  const std::chrono::milliseconds hang = base::testing::wait_limit;
  // The cases show that a long delay ends in network_failure after the 250 ms limit, a queue_delay
  // outlasts both limits and still succeeds, cancellation ends a queue wait unless cancellable is
  // false, and an injected error code is returned as given.
  const Case cases[] = {
      {R"({"fetch": {"delay": 10}})", false, 0, 100ms, hang},
      {R"({"fetch": {"delay": 1000}})", false, ck_code::network_failure, 250ms, 5s},
      {R"({"fetch": {"queue_delay": 40}})", false, 0, 400ms, hang},
      {R"({"fetch": {"queue_delay": 5000}})", true, ck_code::operation_cancelled, 50ms, 25s},
      {R"({"fetch": {"queue_delay": 40, "cancellable": false}})", true, 0, 400ms, hang},
      {R"({"fetch": {"error": {"code": 15}}})", false, 15, 0ms, hang},
  };
  save("a", 0, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    set_faults(c.faults);
    CancelToken cancel;
    std::thread canceller;
    if (c.cancel_after_50ms) canceller = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      cancel.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto outcome = store_->fetch_records(zone, {"a"}, {}, limits, &cancel);
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Joining before the checks keeps the thread from outliving the cancel token it references.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(outcome.operation_error ? outcome.operation_error->code : 0, c.expected_code);
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LT(elapsed, c.max_elapsed);
  }
}

TEST_F(LocalStoreTest, OperationsOverTheConfiguredStore) {
  ::setenv("QUELLON_CLOUDKIT_STORE", (dir_ / "store").c_str(), 1);
  save("a", 0, 1);
  EXPECT_EQ(fetch_record("gone", {"recordingID"}, 15, 20).error().code, ck_code::unknown_item);
  EXPECT_TRUE(fetch_record("a", {"recordingID"}, 15, 20));

  // A cancelled poll starts no operation at all: the injected wait is never reached.
  set_faults(R"({"query": {"queue_delay": 100}, "fetch": {"queue_delay": 100}})");
  CancelToken cancel;
  // The token is cancelled before any call, so both calls must fail before reaching the 100 s
  // queue wait (no time scale is set here).
  cancel.cancel();
  const auto started = std::chrono::steady_clock::now();
  const Query q{"Recording", {"processedOnMac", 0}, "recordedAt", false};
  EXPECT_EQ(query_page(q, {}, 50, cancel).error().code, ck_code::operation_cancelled);
  EXPECT_EQ(fetch_records_with_deadline({"a"}, {}, cancel).error().code, ck_code::operation_cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);  // not the injected 100 s

  // Partial failure of a many-record fetch is no failure of the call.
  ::unsetenv("QUELLON_TEST_CLOUDKIT_FAULTS");
  CancelToken live;
  auto results = fetch_records_with_deadline({"a", "gone"}, {}, live);
  ASSERT_TRUE(results);
  // The call succeeds and lists only the record that was actually fetched.
  EXPECT_EQ(succeeded_keys(*results), std::vector<std::string>{"a"});
  ::unsetenv("QUELLON_CLOUDKIT_STORE");
}

// Two processes that change different fields of one record lose nothing.
TEST_F(LocalStoreTest, TwoProcessesShareOneStore) {
  // Each writer opens its own LocalStore, fetches only recordingID and adds one new field per
  // round, so each save carries only that field and the two writers never overwrite each other: 60
  // + 60 gives 120 fields.
  auto writer = [&](const std::string& prefix) {
    LocalStore store(dir_ / "store");
    for (int i = 0; i < 60; ++i) {
      auto outcome = store.fetch_records(zone, {"shared"}, {"recordingID"}, {}, nullptr);
      // The first round may find no record and starts a new one; either way only the newly set key
      // is saved.
      Record r = outcome.results.at(0).ok() ? std::get<Record>(outcome.results[0].result)
                                            : new_record("Recording", "shared");
      r.set(prefix + std::to_string(i), std::int64_t{i});
      if (!store.save_record(zone, r, {})) return 1;
    }
    return 0;
  };
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    // The child leaves with _exit so gtest's teardown and exit handlers do not run in it; a failed
    // save exits with status 1.
    if (children[k] == 0) ::_exit(writer(k == 0 ? "a" : "b"));
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(fetch_one("shared").fields.size(), 120u);
}

}  // namespace
}  // namespace cloudkit
