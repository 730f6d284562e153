// ckstore: seeds and inspects a local record store, for tests and demos.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cloudkit_library/library.hpp"
#include "cloudkit_library/local_store.hpp"
#include "cloudkit_library/operations.hpp"

namespace {

using cloudkit::LocalStore;

constexpr const char* usage_text =
    "usage: ckstore [--store DIR] COMMAND ...\n"
    "  seed ID [--audio FILE] [--title TEXT] [--recorded-at ISO8601] [--duration SECONDS]\n"
    "          [--device NAME] [--status TEXT] [--transcript TEXT] [--summary TEXT]\n"
    "      saves a recording as a phone does: waiting for the Mac (processedOnMac 0),\n"
    "      with the audio file as its asset; creates the store and zone when missing\n"
    "  dump [ID...]\n"
    "      prints the records (all, or the named ones) as a JSON array\n"
    "  account STATUS\n"
    "      available | no_account | restricted | temporarily_unavailable | could_not_determine\n"
    "The store folder defaults to $QUELLON_CLOUDKIT_STORE.\n";

// Exit status 2 marks a usage error and fail() gives 1 for a runtime error. The tests expect 2 for
// a `seed` with no ID.
int usage() {
  std::fputs(usage_text, stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "ckstore: %s\n", message.c_str());
  return 1;
}

// `device` and `status` default to the phone's values. The has_ flags tell an option given with an
// empty value from one not given, so only the title, transcript and summary actually passed become
// fields.
struct SeedOptions {
  std::string id;
  std::string audio, title, recorded_at, duration, device = "iphone", status = "waiting", transcript, summary;
  bool has_title = false, has_transcript = false, has_summary = false;
};

// Options must come as key/value pairs after the ID. A key with no value, an unknown key or an ID
// starting with "--" rejects the whole command. For example, `r --title` has i = 1 and i + 1 = 2
// >= size 2, so it returns false. A repeated key keeps its last value.
bool parse_seed(const std::vector<std::string>& args, SeedOptions& o) {
  if (args.empty() || args[0].starts_with("--")) return false;
  o.id = args[0];
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key == "--audio") o.audio = value;
    else if (key == "--title") o.title = value, o.has_title = true;
    else if (key == "--recorded-at") o.recorded_at = value;
    else if (key == "--duration") o.duration = value;
    else if (key == "--device") o.device = value;
    else if (key == "--status") o.status = value;
    else if (key == "--transcript") o.transcript = value, o.has_transcript = true;
    else if (key == "--summary") o.summary = value, o.has_summary = true;
    else return false;
  }
  return true;
}

int seed(LocalStore& store, const std::vector<std::string>& args) {
  SeedOptions o;
  if (!parse_seed(args, o)) return usage();
  auto record = cloudkit::new_record(cloudkit::recording_type, o.id);
  record.set("recordingID", o.id);
  if (o.has_title) record.set("title", o.title);
  record.set("sourceDevice", o.device);
  record.set("processingStatus", o.status);
  // Stored as an integer, so dump shows {"type":"integer","value":0} and the library's polls see
  // the recording as waiting.
  record.set("processedOnMac", std::int64_t{0});
  if (o.has_transcript) record.set("transcript", o.transcript);
  if (o.has_summary) record.set("summary", o.summary);
  // Without --recorded-at the recording is dated at the moment of seeding.
  auto when = cloudkit::current_date();
  if (!o.recorded_at.empty()) {
    // A date-time with an offset is converted to UTC seconds. 2026-01-02T10:00:00+09:00 gives
    // 1767315600, which the tests check through a poll.
    auto parsed = cloudkit::parse_internet_date(o.recorded_at);
    if (!parsed) return fail("--recorded-at needs an ISO 8601 date-time with a zone, e.g. 2026-01-02T10:00:00Z");
    when = cloudkit::Date{*parsed};
  }
  record.set("recordedAt", when);
  if (!o.duration.empty()) {
    char* end = nullptr;
    // strtod must consume the whole text. "42" becomes 42.0, while "42s" or " " stops early or at
    // the start and is refused. Empty text never gets here because of the check above.
    double seconds = std::strtod(o.duration.c_str(), &end);
    if (end == o.duration.c_str() || *end != '\0') return fail("--duration needs a number of seconds");
    record.set("duration", seconds);
  }
  // The asset names the local file to upload; the path is stored as given.
  if (!o.audio.empty()) record.set("audioAsset", cloudkit::Asset{o.audio});
  // The zone is saved before the record so a fresh store folder gets its zone first. An error from
  // either step ends the command with status 1.
  if (auto zone = store.save_zone(cloudkit::zone_name); !zone) return fail(zone.error().message);
  if (auto saved = store.save_record(cloudkit::zone_name, record, {}); !saved) return fail(saved.error().message);
  return 0;
}

int dump(LocalStore& store, const std::vector<std::string>& ids) {
  auto records = store.all_records(cloudkit::zone_name);
  if (!records) return fail(records.error().message);
  base::json::Ordered out = base::json::Ordered::array();
  for (const auto& record : *records) {
    // With no IDs every record is wanted. Otherwise a record is kept when its name equals any
    // given ID, and IDs that match nothing are ignored without notice.
    bool wanted = ids.empty();
    for (const auto& id : ids) wanted = wanted || id == record.record_name;
    if (wanted) out.push_back(cloudkit::record_to_json(record));
  }
  std::puts(base::json::dump_pretty(out).c_str());
  return 0;
}

int account(LocalStore& store, const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  auto status = cloudkit::parse_account_status(args[0]);
  if (!status) return usage();
  if (auto set = store.set_account_status(*status); !set) return fail(set.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0], the program name, is left out.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root;
  if (const char* env = std::getenv("QUELLON_CLOUDKIT_STORE")) root = env;
  // --store is only recognised as the first argument and overrides QUELLON_CLOUDKIT_STORE.
  if (args.size() >= 2 && args[0] == "--store") {
    root = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // A store folder from either source and a command are both required.
  if (root.empty() || args.empty()) return usage();
  LocalStore store(root);
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "seed") return seed(store, args);
  if (command == "dump") return dump(store, args);
  if (command == "account") return account(store, args);
  return usage();
}
