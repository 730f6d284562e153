/*
 * Implements a file-backed record store under a root folder. Each zone is the folder
 * zones/<encoded zone>, holding records/<encoded name>.json documents and an assets folder of
 * copied asset files. Operations on zone contents hold a flock on <root>/.lock, shared for reads
 * and exclusive for writes, and every file write goes to a temp file that is then renamed over its
 * target. Most LocalStore operations first call enact_fault with fault_for's result for that
 * operation, then check the account file and the zone folder. Queries scan every record file,
 * filter, sort and page with a cursor that holds the last returned sort position.
 */
#include "cloudkit_library/local_store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "cloudkit_library/test_hooks.hpp"

namespace cloudkit {

namespace stdfs = std::filesystem;

namespace {

// Every local I/O failure maps to internal_error, with a message naming the store, the failed step
// and the system detail.
CkError io_error(const std::string& what, const std::string& detail) {
  return CkError{ck_code::internal_error, fmt::format("Local record store: {}: {}", what, detail)};
}

// flock on <root>/.lock for the life of the object; closing the descriptor releases it.
class StoreLock {
 public:
  // Moving hands over the descriptor and leaves -1 in the source, so only one object closes it and
  // releases the lock.
  StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the lock file, creating it if needed, and blocks until the lock is granted. A signal
  // that interrupts flock causes a retry. Any other failure closes the descriptor and returns an
  // error.
  static base::Result<StoreLock, CkError> take(const stdfs::path& root, bool exclusive) {
    int fd = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::fs::private_file_mode);
    if (fd < 0) return base::err(io_error("cannot open the lock file", base::fs::errno_text(errno)));
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::err(io_error("cannot lock the store", base::fs::errno_text(e)));
    }
    return StoreLock(fd);
  }

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes `bytes` beside `target` and renames it over the target, so readers
// never see a partly written file.
base::Status<CkError> replace_file(const stdfs::path& target, std::string_view bytes) {
  // The process id plus a per-process counter give each temp name its own suffix, so concurrent
  // writers in different threads or processes never share a temp file.
  static std::atomic<unsigned long> sequence{0};
  stdfs::path temp = target;
  temp += fmt::format(".tmp.{}.{}", ::getpid(), sequence.fetch_add(1));
  if (auto written = base::fs::write_file(temp, bytes, base::fs::private_file_mode, true); !written) {
    ::unlink(temp.c_str());
    return base::err(io_error("cannot write " + base::fs::lossy(target.filename()), written.error()));
  }
  // rename replaces the target in one step, which is why the temp file is created in the same
  // folder as the target.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return base::err(io_error("cannot replace " + base::fs::lossy(target.filename()), base::fs::errno_text(e)));
  }
  return ck_ok();
}

struct ZonePaths {
  stdfs::path dir, records, assets;
};

// Names are percent-encoded so that any zone or record name becomes a single path component. For
// example, zone "a/b" gives zones/a%2Fb.
ZonePaths zone_paths(const stdfs::path& root, const std::string& zone) {
  ZonePaths z;
  z.dir = root / "zones" / encode_name(zone);
  z.records = z.dir / "records";
  z.assets = z.dir / "assets";
  return z;
}

// The dot separator cannot clash with the names, because encode_name escapes dots. For example,
// record "r.1" with key "audio" gives "r%2E1.audio".
std::string asset_file_name(const std::string& record_name, const std::string& key) {
  return encode_name(record_name) + "." + encode_name(key);
}

stdfs::path record_path(const ZonePaths& z, const std::string& record_name) {
  return z.records / (encode_name(record_name) + ".json");
}

// A non-finite double is written as null because JSON has no NaN or infinity. An asset records
// only a file name, never its bytes.
base::json::Ordered field_to_json(const FieldValue& value, const std::string& asset_name) {
  using J = base::json::Ordered;
  return std::visit(
      [&](const auto& v) -> J {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return J{{"type", "string"}, {"value", v}};
        if constexpr (std::is_same_v<T, double>) {
          return J{{"type", "number"}, {"value", std::isfinite(v) ? J(v) : J(nullptr)}};
        }
        if constexpr (std::is_same_v<T, std::int64_t>) return J{{"type", "integer"}, {"value", v}};
        if constexpr (std::is_same_v<T, Date>) return J{{"type", "date"}, {"value", v.seconds_since_1970}};
        if constexpr (std::is_same_v<T, Asset>) return J{{"type", "asset"}, {"file", asset_name}};
      },
      value);
}

// Returns nullopt for anything that is not a typed object, or whose type and value disagree, so
// read_record_file drops that field instead of failing the record. A null number reads back as
// NaN, mirroring field_to_json.
std::optional<FieldValue> field_from_json(const base::json::Ordered& j, const stdfs::path& assets_dir) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return std::nullopt;
  const std::string type = j["type"].get<std::string>();
  const auto value = j.contains("value") ? j["value"] : base::json::Ordered();
  if (type == "string" && value.is_string()) return FieldValue(value.get<std::string>());
  if (type == "number" && value.is_number()) return FieldValue(value.get<double>());
  if (type == "number" && value.is_null()) return FieldValue(std::nan(""));
  if (type == "integer" && value.is_number_integer()) return FieldValue(value.get<std::int64_t>());
  if (type == "date" && value.is_number()) return FieldValue(Date{value.get<double>()});
  if (type == "asset") {
    std::string file = j.contains("file") && j["file"].is_string() ? j["file"].get<std::string>() : "";
    // Only a plain file name inside the zone's asset folder counts.
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") return FieldValue(Asset{});
    auto path = assets_dir / file;
    std::error_code ec;
    // An asset whose file is not present yields an Asset with an empty path rather than an error.
    return FieldValue(Asset{stdfs::is_regular_file(path, ec) ? path.string() : std::string()});
  }
  return std::nullopt;
}

// Only a string recordName and an object fields are required. A non-string recordType leaves the
// default. A parse error or wrong shape is reported as a damaged file.
base::Result<Record, CkError> read_record_file(const stdfs::path& path, const ZonePaths& z) {
  auto text = base::fs::read_file(path);
  if (!text) return base::err(io_error("cannot read " + base::fs::lossy(path.filename()), text.error()));
  auto doc = base::json::parse(*text);
  if (!doc || !doc->is_object() || !(*doc)["recordName"].is_string() || !(*doc)["fields"].is_object()) {
    return base::err(io_error("damaged record file", base::fs::lossy(path.filename())));
  }
  Record record;
  record.record_name = (*doc)["recordName"].get<std::string>();
  if ((*doc)["recordType"].is_string()) record.record_type = (*doc)["recordType"].get<std::string>();
  for (const auto& [key, value] : (*doc)["fields"].items()) {
    if (auto field = field_from_json(value, z.assets)) record.fields[key] = std::move(*field);
  }
  return record;
}

// An empty key list keeps every field. Otherwise only listed keys that exist are kept, so asking
// for an absent key simply omits it.
Record project(Record record, const std::vector<std::string>& desired_keys) {
  if (desired_keys.empty()) return record;
  std::map<std::string, FieldValue> kept;
  for (const auto& key : desired_keys) {
    if (auto it = record.fields.find(key); it != record.fields.end()) kept.insert(*it);
  }
  record.fields = std::move(kept);
  return record;
}

// Strings and assets have no numeric value. Integers are widened to double and dates compare by
// their seconds.
std::optional<double> numeric(const FieldValue* value) {
  if (value == nullptr) return std::nullopt;
  if (auto d = std::get_if<double>(value)) return *d;
  if (auto i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
  if (auto date = std::get_if<Date>(value)) return date->seconds_since_1970;
  return std::nullopt;
}

// Equality is tested after converting both sides to double. For example, an integer field 3 or a
// date at 3.0 seconds both match equals 3. A missing or non-numeric field never matches.
bool matches(const Record& record, const Query& query) {
  if (record.record_type != query.record_type) return false;
  auto value = numeric(record.get(query.predicate.field));
  return value && *value == static_cast<double>(query.predicate.equals);
}

// Position of a record in the query's order: records with a sort value first
// (in the asked direction), then those without, ties by record name.
struct SortPosition {
  bool has_key = false;
  double key = 0;
  std::string name;
};

// Ordering used by both the sort and cursor resumption. For example, when ascending, {true,2,"b"}
// precedes {true,5,"a"}, and any keyed position precedes {false,0,"a"}.
bool before(const SortPosition& a, const SortPosition& b, bool ascending) {
  if (a.has_key != b.has_key) return a.has_key;
  if (a.has_key && a.key != b.key) return ascending ? a.key < b.key : a.key > b.key;
  return a.name < b.name;
}

SortPosition position_of(const Record& record, const Query& query) {
  auto key = numeric(record.get(query.sort_key));
  // NaN compares unequal to everything and would break the ordering, so a NaN sort value counts as
  // having no key.
  if (key && std::isnan(*key)) key.reset();
  return SortPosition{key.has_value(), key.value_or(0), record.record_name};
}

// An account file refuses with not_authenticated when it names any status other than available,
// and also when its text is not a known name.
base::Status<CkError> require_account(const stdfs::path& root) {
  auto text = base::fs::read_file(root / "account");
  if (!text) return ck_ok();  // no account file: the account is available
  auto status = parse_account_status(*text);
  if (status == AccountStatus::available) return ck_ok();
  return base::err(make_error(ck_code::not_authenticated));
}

// A zone exists exactly when its records folder exists, which is the folder save_zone creates.
base::Status<CkError> require_zone(const ZonePaths& z) {
  std::error_code ec;
  if (!stdfs::is_directory(z.records, ec)) return base::err(make_error(ck_code::zone_not_found));
  return ck_ok();
}

base::Status<CkError> check_record_name(const std::string& name) {
  if (name.empty()) return base::err(CkError{ck_code::invalid_arguments, "Record name must not be empty"});
  return ck_ok();
}

// Copies the source bytes into the zone's asset folder. Nothing is copied for an empty path, or
// when the path already is the stored file, as happens when a record is read back and saved again.
base::Status<CkError> store_asset(const ZonePaths& z, const std::string& record_name, const std::string& key,
                                  const Asset& asset) {
  auto target = z.assets / asset_file_name(record_name, key);
  if (asset.file.empty() || stdfs::path(asset.file) == target) return ck_ok();
  auto bytes = base::fs::read_file(asset.file);
  if (!bytes) return base::err(io_error("cannot read the asset file", bytes.error()));
  if (auto made = base::fs::create_dirs(z.assets); !made) {
    return base::err(io_error("cannot create the asset folder", made.error()));
  }
  return replace_file(target, *bytes);
}

}  // namespace

// Letters, digits, '-' and '_' pass through unchanged. Every other byte becomes %XX in upper-case
// hex, so "a b" gives "a%20b", and '/', '.' and '%' never appear unescaped.
std::string encode_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string account_status_name(AccountStatus status) {
  switch (status) {
    case AccountStatus::available: return "available";
    case AccountStatus::no_account: return "no_account";
    case AccountStatus::restricted: return "restricted";
    case AccountStatus::temporarily_unavailable: return "temporarily_unavailable";
    case AccountStatus::could_not_determine: break;
  }
  return "could_not_determine";
}

// Only trailing whitespace is trimmed, so the newline that set_account_status writes is ignored.
std::optional<AccountStatus> parse_account_status(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())) != 0) name.remove_suffix(1);
  for (auto status : {AccountStatus::available, AccountStatus::no_account, AccountStatus::restricted,
                      AccountStatus::temporarily_unavailable, AccountStatus::could_not_determine}) {
    if (name == account_status_name(status)) return status;
  }
  return std::nullopt;
}

base::json::Ordered record_to_json(const Record& record) {
  base::json::Ordered fields = base::json::Ordered::object();
  for (const auto& [key, value] : record.fields) {
    auto field = field_to_json(value, asset_file_name(record.record_name, key));
    // Here an asset keeps its full source path in "file". save_record rewrites it to the stored
    // file name before writing.
    if (auto asset = std::get_if<Asset>(&value)) field["file"] = asset->file;
    fields[key] = std::move(field);
  }
  return base::json::Ordered{{"recordType", record.record_type}, {"recordName", record.record_name},
                             {"fields", std::move(fields)}};
}

LocalStore::LocalStore(stdfs::path root) : root_(std::move(root)) {}

// A missing account file means available, and an unrecognised name means could_not_determine. The
// root folder is created first, and a failure to create it is returned as an error.
base::Result<AccountStatus, CkError> LocalStore::account_status() {
  if (auto enacted = enact_fault(fault_for("account_status"), {}, nullptr); !enacted) return base::err(enacted.error());
  if (auto made = base::fs::create_dirs(root_); !made) {
    return base::err(io_error("cannot open the store folder " + base::fs::lossy(root_), made.error()));
  }
  auto text = base::fs::read_file(root_ / "account");
  if (!text) return AccountStatus::available;
  return parse_account_status(*text).value_or(AccountStatus::could_not_determine);
}

base::Status<CkError> LocalStore::save_zone(const std::string& zone) {
  if (auto enacted = enact_fault(fault_for("save_zone"), {}, nullptr); !enacted) return enacted;
  if (auto ok = require_account(root_); !ok) return ok;
  if (auto made = base::fs::create_dirs(root_); !made) {
    return base::err(io_error("cannot open the store folder " + base::fs::lossy(root_), made.error()));
  }
  auto lock = StoreLock::take(root_, true);
  if (!lock) return base::err(lock.error());
  auto z = zone_paths(root_, zone);
  if (auto made = base::fs::create_dirs(z.records); !made) {
    return base::err(io_error("cannot create the zone", made.error()));
  }
  return ck_ok();
}

FetchOutcome LocalStore::fetch_records(const std::string& zone, const std::vector<std::string>& names,
                                       const std::vector<std::string>& desired_keys, const Limits& limits,
                                       const CancelToken* cancel) {
  FetchOutcome outcome;
  const auto fault = fault_for("fetch");
  auto ready = enact_fault(fault, limits, cancel);
  auto z = zone_paths(root_, zone);
  // Each check runs only if the previous one passed, so the first failure is the one reported.
  if (ready) ready = require_account(root_);
  if (ready) ready = require_zone(z);
  if (!ready) {
    outcome.operation_error = ready.error();
    return outcome;
  }
  auto lock = StoreLock::take(root_, false);
  if (!lock) {
    outcome.operation_error = lock.error();
    return outcome;
  }
  for (const auto& name : names) {
    // Starts as unknown_item, so a name with no file, or whose existence check errs, is reported
    // as missing.
    RecordResult result{name, make_error(ck_code::unknown_item)};
    std::error_code ec;
    if (auto named = check_record_name(name); !named) {
      result.result = named.error();
    } else if (auto injected = fault.record_errors.find(name); injected != fault.record_errors.end()) {
      result.result = injected->second;
    } else if (auto path = record_path(z, name); stdfs::exists(path, ec)) {
      auto record = read_record_file(path, z);
      if (record) {
        result.result = project(std::move(*record), desired_keys);
      } else {
        result.result = record.error();
      }
    }
    outcome.results.push_back(std::move(result));
  }
  // Any failed record, including one that is merely missing, marks the whole operation
  // partial_failure, while the per-record results are still returned.
  if (std::any_of(outcome.results.begin(), outcome.results.end(), [](const auto& r) { return !r.ok(); })) {
    outcome.operation_error = make_error(ck_code::partial_failure);
  }
  return outcome;
}

base::Result<QueryPage, CkError> LocalStore::query(const std::string& zone, const QueryStart& start,
                                                   const std::vector<std::string>& desired_keys, std::size_t limit,
                                                   const Limits& limits, const CancelToken* cancel) {
  const auto fault = fault_for("query");
  if (auto enacted = enact_fault(fault, limits, cancel); !enacted) return base::err(enacted.error());
  auto z = zone_paths(root_, zone);
  if (auto ok = require_account(root_); !ok) return base::err(ok.error());
  if (auto ok = require_zone(z); !ok) return base::err(ok.error());
  // A cursor carries its original query, so a continuation keeps the same type, predicate and
  // order.
  const Query& query = std::holds_alternative<Query>(start) ? std::get<Query>(start) : std::get<Cursor>(start).query;
  std::vector<std::pair<SortPosition, Record>> matched;
  {
    // The lock is held only while the files are read; sorting and paging work on the copies after
    // it is released.
    auto lock = StoreLock::take(root_, false);
    if (!lock) return base::err(lock.error());
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(z.records, ec)) {
      if (entry.path().extension() != ".json") continue;
      auto record = read_record_file(entry.path(), z);
      if (!record || !matches(*record, query)) continue;  // a damaged file matches nothing
      auto position = position_of(*record, query);
      matched.emplace_back(std::move(position), std::move(*record));
    }
    // A listing error fails the query even if some records were already read.
    if (ec) return base::err(io_error("cannot list the records", ec.message()));
  }
  std::sort(matched.begin(), matched.end(),
            [&](const auto& a, const auto& b) { return before(a.first, b.first, query.ascending); });
  auto first = matched.begin();
  // Resumes at the first record strictly after the cursor position, so the record at the cursor is
  // not returned twice.
  if (auto cursor = std::get_if<Cursor>(&start)) {
    SortPosition after{cursor->after_has_key, cursor->after_key, cursor->after_name};
    first = std::find_if(matched.begin(), matched.end(),
                         [&](const auto& m) { return before(after, m.first, query.ascending); });
  }
  QueryPage page;
  // A limit of 0 means no limit, so the page holds every match.
  const std::size_t page_size = limit == 0 ? matched.size() : limit;
  for (auto it = first; it != matched.end() && page.results.size() < page_size; ++it) {
    const auto& name = it->second.record_name;
    if (auto injected = fault.record_errors.find(name); injected != fault.record_errors.end()) {
      page.results.push_back({name, injected->second});
    } else {
      page.results.push_back({name, project(it->second, desired_keys)});
    }
    // A cursor is issued only when the page is full and more matches remain. For example, 5
    // matches with limit 2 give cursors after the 2nd and 4th records, and the final page of 1 has
    // none.
    if (page.results.size() == page_size && std::next(it) != matched.end()) {
      page.cursor = Cursor{query, it->first.has_key, it->first.key, name};
    }
  }
  return page;
}

base::Status<CkError> LocalStore::save_record(const std::string& zone, const Record& record, const Limits& limits) {
  if (auto enacted = enact_fault(fault_for("save"), limits, nullptr); !enacted) return enacted;
  if (auto named = check_record_name(record.record_name); !named) return named;
  if (auto ok = require_account(root_); !ok) return ok;
  auto z = zone_paths(root_, zone);
  if (auto ok = require_zone(z); !ok) return ok;
  auto lock = StoreLock::take(root_, true);
  if (!lock) return base::err(lock.error());
  const auto path = record_path(z, record.record_name);
  Record stored;
  // An existing record is loaded and only changed keys are merged into it, so other stored fields
  // keep their values. A damaged existing file fails the save.
  if (std::error_code ec; stdfs::exists(path, ec)) {
    auto existing = read_record_file(path, z);
    if (!existing) return base::err(existing.error());
    stored = std::move(*existing);
  } else {
    stored.record_type = record.record_type;
    stored.record_name = record.record_name;
  }
  for (const auto& key : record.changed_keys) {
    const FieldValue* value = record.get(key);
    // A changed key with no value is skipped, so it cannot remove a stored field.
    if (value == nullptr) continue;
    if (auto asset = std::get_if<Asset>(value)) {
      // Assets are copied before the record file is written, so a failed copy leaves the record
      // file untouched.
      if (auto copied = store_asset(z, record.record_name, key, *asset); !copied) return copied;
    }
    stored.fields[key] = *value;
  }
  auto json = record_to_json(stored);
  // Points asset fields at their stored file name, replacing the source path that record_to_json
  // wrote.
  for (auto& [key, field] : json["fields"].items()) {
    if (field["type"] == "asset") field["file"] = asset_file_name(stored.record_name, key);
  }
  return replace_file(path, base::json::dump_pretty(json) + "\n");
}

// Runs no fault and no account check. The trailing newline is trimmed again by
// parse_account_status.
base::Status<CkError> LocalStore::set_account_status(AccountStatus status) {
  if (auto made = base::fs::create_dirs(root_); !made) {
    return base::err(io_error("cannot open the store folder " + base::fs::lossy(root_), made.error()));
  }
  auto lock = StoreLock::take(root_, true);
  if (!lock) return base::err(lock.error());
  return replace_file(root_ / "account", account_status_name(status) + "\n");
}

// Unlike query, one damaged file fails the whole listing. Results are sorted by record name.
base::Result<std::vector<Record>, CkError> LocalStore::all_records(const std::string& zone) {
  auto z = zone_paths(root_, zone);
  if (auto ok = require_zone(z); !ok) return base::err(ok.error());
  auto lock = StoreLock::take(root_, false);
  if (!lock) return base::err(lock.error());
  std::vector<Record> records;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(z.records, ec)) {
    if (entry.path().extension() != ".json") continue;
    auto record = read_record_file(entry.path(), z);
    if (!record) return base::err(record.error());
    records.push_back(std::move(*record));
  }
  if (ec) return base::err(io_error("cannot list the records", ec.message()));
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.record_name < b.record_name; });
  return records;
}

}  // namespace cloudkit
