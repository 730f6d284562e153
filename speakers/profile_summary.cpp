/*
 * Reads a profile JSON document into one summary per name, without building a JSON tree, and keeps
 * the last reading of the profile file. A SAX handler keeps a stack with one role for each open
 * container and fills a map keyed by name as parser events arrive. parse_profile_summaries runs
 * that handler over a text and returns the map's values in key order. read_profile_summaries
 * identifies the file by fstat on its open descriptor, then either returns the cached shared list
 * under the mutex or reads, parses and stores a new one.
 */
#include "speakers/profile_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <map>
#include <mutex>

#include "base/fs.hpp"

namespace speakers {

namespace {

using Sorted = base::json::Sorted;

// The nesting limit of the JSON reader `load_profiles_file` uses, so a file
// it refuses is refused here too.
constexpr std::size_t max_depth = 128;

// Walks the parser's events and keeps only what the commands read. Each open
// container has a role; everything under a container nobody reads is skipped
// without being stored.
class SummaryReader : public nlohmann::json_sax<Sorted> {
 public:
  bool null() override { return scalar(Scalar{}); }
  bool boolean(bool) override { return scalar(Scalar{}); }
  bool number_integer(number_integer_t v) override {
    return scalar(Scalar{.is_number = true, .number = static_cast<double>(v), .count = v});
  }
  bool number_unsigned(number_unsigned_t v) override {
    // Unsigned values above INT64_MAX still feed samples as doubles but give a count of 0; for
    // example, 18446744073709551615 yields count 0.
    const bool fits = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return scalar(Scalar{.is_number = true, .number = static_cast<double>(v), .count = fits ? static_cast<std::int64_t>(v) : 0});
  }
  // Floats never carry a count, so "count": 1.5 reads as 0.
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Scalar{.is_number = true, .number = v});
  }
  // The pointer refers to the parser's own string and is only read inside scalar, before this call
  // returns.
  bool string(string_t& v) override { return scalar(Scalar{.text = &v}); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  // At the top level the key is the next profile's name, kept until its value opens or arrives as
  // a scalar. Inside a profile the key picks the field that later values fill. Keys under any
  // other role are ignored.
  bool key(string_t& k) override {
    if (stack_.back() == Role::top) {
      name_ = std::move(k);
      return true;
    }
    if (stack_.back() != Role::profile) return true;
    // A repeated key replaces what an earlier one said.
    if (k == "samples") {
      field_ = Field::samples;
      current_->samples.clear();
    } else if (k == "count") {
      field_ = Field::count;
      current_->count = 0;
    } else if (k == "updated_at") {
      field_ = Field::updated_at;
      current_->updated_at.reset();
    } else {
      field_ = Field::other;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Keyed by name, so iteration runs in ascending byte order and a repeated top-level name lands
  // on the same entry.
  std::map<std::string, ProfileSummary> profiles;

 private:
  enum class Role { top, profile, samples, sample, skip };
  enum class Field { other, samples, count, updated_at };
  struct Scalar {
    bool is_number = false;
    double number = 0;
    std::int64_t count = 0;
    const std::string* text = nullptr;
  };

  ProfileSummary& start_profile(bool is_object) {
    ProfileSummary& p = profiles[name_];
    // Overwrites an existing entry, so for {"a": 1, "a": {...}} only the second value remains.
    p = ProfileSummary{.name = name_, .is_object = is_object};
    return p;
  }

  bool open(bool object) {
    // The check runs before the push: the top object plus 127 nested arrays fit, while a 128th '['
    // sees a stack of 128 and stops the parse.
    if (stack_.size() >= max_depth) return false;
    if (stack_.empty()) {
      // Anything but an object at the top is not a profile document.
      if (!object) return false;
      stack_.push_back(Role::top);
      return true;
    }
    Role role = Role::skip;
    switch (stack_.back()) {
      case Role::top:
        // An array as a profile's value still creates the entry, with is_object false, but
        // everything inside it is skipped.
        current_ = &start_profile(object);
        role = object ? Role::profile : Role::skip;
        break;
      case Role::profile:
        // Only an array after a "samples" key is read; an object there, such as {"0": [1]}, is
        // skipped and samples stays empty.
        if (field_ == Field::samples && !object) role = Role::samples;
        break;
      case Role::samples:
        // Each array directly in samples becomes one sample. Objects there get skip, and
        // containers nested inside a sample also get skip, so [9] adds no number.
        if (!object) {
          current_->samples.emplace_back();
          role = Role::sample;
        }
        break;
      case Role::sample:
      case Role::skip: break;
    }
    stack_.push_back(role);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool scalar(const Scalar& v) {
    // A scalar with no open container is a whole document that is not an object, and it is
    // refused.
    if (stack_.empty()) return false;
    switch (stack_.back()) {
      case Role::top: start_profile(false); break;
      case Role::profile:
        if (field_ == Field::count) current_->count = v.count;
        if (field_ == Field::updated_at && v.text) current_->updated_at = *v.text;
        break;
      case Role::sample:
        if (v.is_number) current_->samples.back().push_back(v.number);
        break;
      case Role::samples:
      case Role::skip: break;
    }
    return true;
  }

  std::vector<Role> stack_;
  std::string name_;
  Field field_ = Field::other;
  // Points into the std::map, whose nodes keep their addresses as later names are inserted.
  ProfileSummary* current_ = nullptr;
};

struct FileIdentity {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileIdentity& o) const {
    return path == o.path && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

struct Cache {
  std::mutex mutex;
  std::optional<FileIdentity> identity;
  std::shared_ptr<const ProfileSummaries> summaries;
};

Cache& cache() {
  static Cache c;
  return c;
}

const std::shared_ptr<const ProfileSummaries>& no_profiles() {
  static const auto empty = std::make_shared<const ProfileSummaries>();
  return empty;
}

}  // namespace

std::optional<ProfileSummaries> parse_profile_summaries(std::string_view text) {
  SummaryReader reader;
  // The final true makes the parse strict, so trailing text such as "{\"a\": 1} x" is refused; a
  // false from any handler method also makes this false.
  if (!Sorted::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  ProfileSummaries out;
  out.reserve(reader.profiles.size());
  for (auto& [name, summary] : reader.profiles) out.push_back(std::move(summary));
  return out;
}

std::shared_ptr<const ProfileSummaries> read_profile_summaries(const std::filesystem::path& path) {
  auto fd = base::fs::open_regular(path);
  struct stat st {};
  // The identity comes from the same descriptor that is read below, so it describes the bytes
  // actually parsed. A missing or unreadable file leaves the cache untouched.
  if (!fd || ::fstat(fd->get(), &st) != 0) return no_profiles();
  FileIdentity identity{.path = path, .device = st.st_dev, .inode = st.st_ino, .size = st.st_size,
                        .modified = st.st_mtim};
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.identity && *c.identity == identity) return c.summaries;
  }
  // Reading and parsing run outside the lock, so two callers that see a changed file may both
  // parse it; the later store is the one kept.
  auto text = base::fs::read_fd(fd->get());
  if (!text) return no_profiles();
  auto parsed = parse_profile_summaries(*text);
  // A document that fails to parse is cached as the empty list, so it is not parsed again until
  // its identity changes.
  auto summaries = parsed ? std::make_shared<const ProfileSummaries>(std::move(*parsed)) : no_profiles();
  std::lock_guard lock(c.mutex);
  c.identity = std::move(identity);
  c.summaries = summaries;
  return summaries;
}

}  // namespace speakers
