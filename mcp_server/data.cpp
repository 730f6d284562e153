/*
 * Reads the data folder for the server. It locates the folder, reads meetings.json and
 * folders.json whole, and parses them through RecordReader, a SAX handler with a small state
 * machine that fills Meeting and Folder records directly. A parse first runs without tracking
 * position; only a failed one is repeated with CountingIterator, which stores the read position in
 * the reader so the message can name a line and column. Transcripts are opened beneath the data
 * folder and capped in size. The rest sorts meetings, maps folder ids to names and renders
 * summaries.
 */
#include "mcp_server/data.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/app_location.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "mcp_server/text.hpp"


namespace mcp {
namespace {

namespace stdfs = std::filesystem;
using Sorted = base::json::Sorted;

// ---------------------------------------------------------------------------
// Data folder

// ---------------------------------------------------------------------------
// Reading the two data files: a typed reader over the parser's events, so a
// record of the wrong shape is refused with a precise message and position,
// and no document tree is built for a file of thousands of meetings.

// Walks the text while recording how far the parser has read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Equality compares only at. Each increment writes the new position through read_up_to, which
  // both iterators of one parse point at the reader's read_up_to_.
  const char* at = nullptr;
  const char** read_up_to = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    *read_up_to = at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

std::string position_text(std::string_view text, std::size_t consumed) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// Values other than none double as bit indexes into RecordReader::seen_fields_, so the list must
// stay within the bits of an unsigned.
enum class Field { none, id, title, date, duration, status, participants, summary, transcript, folder, notes, name };

// Which records a file holds: meetings (with their participants) or folders.
enum class FileKind { meetings, folders };

// state_ says where in the expected shape the next event lands: an array of records, each meeting
// possibly holding a participants array of objects. field_ says which key the event belongs to.
// skip_value_ and skip_depth_ swallow an unknown key's value of any shape. Every handler returns
// false to stop the parse.
class RecordReader : public nlohmann::json_sax<Sorted> {
 public:
  // `count_position`: keep track of how far the parser has read, which only
  // the message of a record of the wrong shape needs, at a cost on every
  // character.
  RecordReader(FileKind kind, std::string_view text, bool count_position)
      : kind_(kind), text_(text), read_up_to_(text.data()), count_position_(count_position) {}

  base::Result<std::vector<Meeting>> read_meetings() && {
    if (!run()) return base::err(error_);
    return std::move(meetings_);
  }
  base::Result<std::vector<Folder>> read_folders() && {
    if (!run()) return base::err(error_);
    return std::move(folders_);
  }

  // A value's description is made only for an error message: made for every
  // value, it cost a search a tenth of its time (a summary written out again).
  bool null() override {
    return scalar([] { return std::string("null"); }, nullptr, true);
  }
  bool boolean(bool v) override {
    return scalar([v] { return base::json::describe(v); }, nullptr, false);
  }
  bool number_integer(number_integer_t v) override {
    return scalar([v] { return base::json::describe(v); }, nullptr, false);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar([v] { return base::json::describe(v); }, nullptr, false);
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar([v] { return base::json::describe(v); }, nullptr, false);
  }
  bool string(string_t& v) override {
    return scalar([&v] { return base::json::describe(v); }, &v, false);
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override;
  // Parser errors carry their own byte position, so this message has a place even in the fast
  // pass. The exception text up to the first ": " is dropped.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      std::string what = ex.what();
      if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
      error_ = fmt::format("{} at {}", what, position_text(text_, position));
    }
    return false;
  }

 private:
  enum class State { root, records, record, participants, participant, done };

  // The fast pass gives the parser a plain pointer range and so never moves read_up_to_. The final
  // true asks for strict parsing, so text after the top-level value is a parse error. Success
  // needs both the parser's result and an empty error_, since a handler may have failed.
  bool run() {
    if (!count_position_) {
      return Sorted::sax_parse(text_.data(), text_.data() + text_.size(), this, nlohmann::detail::input_format_t::json,
                               true) &&
             error_.empty();
    }
    CountingIterator first{text_.data(), &read_up_to_};
    CountingIterator last{text_.data() + text_.size(), &read_up_to_};
    return Sorted::sax_parse(first, last, this, nlohmann::detail::input_format_t::json, true) && error_.empty();
  }

  const char* record_name() const { return kind_ == FileKind::meetings ? "struct Meeting" : "struct Folder"; }

  // Only the first failure is kept. Its position comes from read_up_to_, which is accurate only in
  // the counting pass.
  bool fail(std::string message) {
    if (error_.empty()) {
      error_ = fmt::format("{} at {}", message, position_text(text_, static_cast<std::size_t>(read_up_to_ - text_.data())));
    }
    return false;
  }
  bool type_error(const std::string& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // Returns the text field a string or null goes into; participant state is checked first. A
  // folder key that reaches here is id or name. The meeting default is not reached, because scalar
  // refuses Field::participants before calling this.
  std::optional<std::string>* text_target() {
    if (state_ == State::participant) return &meetings_.back().participants.back().name;
    if (kind_ == FileKind::folders) return field_ == Field::id ? &folders_.back().id : &folders_.back().name;
    Meeting& m = meetings_.back();
    switch (field_) {
      case Field::id: return &m.id;
      case Field::title: return &m.title;
      case Field::date: return &m.date;
      case Field::duration: return &m.duration;
      case Field::status: return &m.status;
      case Field::summary: return &m.summary_markdown;
      case Field::transcript: return &m.transcript_path;
      case Field::folder: return &m.folder_id;
      case Field::notes: return &m.notes;
      default: return nullptr;
    }
  }

  template <class Describe>
  bool scalar(const Describe& found, std::string* s, bool is_null);
  bool open(bool object);
  bool close();
  Field field_of(std::string_view key) const;

  FileKind kind_;
  std::string_view text_;
  const char* read_up_to_;
  bool count_position_;
  std::string error_;
  State state_ = State::root;
  Field field_ = Field::none;
  unsigned seen_fields_ = 0;
  bool skip_value_ = false;     // the value of an unknown key comes next
  std::size_t skip_depth_ = 0;  // inside such a value's arrays and objects
  std::vector<Meeting> meetings_;
  std::vector<Folder> folders_;
};

// Inside a participant only name is known; in a folder, id and name; in a meeting, the ten keys
// below. Anything else, including name at meeting level, is Field::none and gets skipped.
Field RecordReader::field_of(std::string_view key) const {
  if (state_ == State::participant) return key == "name" ? Field::name : Field::none;
  if (kind_ == FileKind::folders) {
    if (key == "id") return Field::id;
    if (key == "name") return Field::name;
    return Field::none;
  }
  static const std::pair<std::string_view, Field> fields[] = {
      {"id", Field::id},
      {"title", Field::title},
      {"date", Field::date},
      {"duration", Field::duration},
      {"status", Field::status},
      {"participants", Field::participants},
      {"summaryMarkdown", Field::summary},
      {"transcriptPath", Field::transcript},
      {"folderId", Field::folder},
      {"notes", Field::notes},
  };
  for (const auto& [name, field] : fields) {
    if (key == name) return field;
  }
  return Field::none;
}

bool RecordReader::key(string_t& k) {
  if (skip_depth_ > 0) return true;
  field_ = field_of(k);
  // An unknown key takes no bit, so a repeated unknown key such as the test's "extra" is accepted.
  if (field_ == Field::none) {
    skip_value_ = true;
    return true;
  }
  // For example, title is Field 2, so its bit is 4. A second title in the same record finds the
  // bit set and fails with duplicate field `title`.
  const unsigned bit = 1u << static_cast<unsigned>(field_);
  if (seen_fields_ & bit) return fail(fmt::format("duplicate field `{}`", k));
  seen_fields_ |= bit;
  return true;
}

template <class Describe>
bool RecordReader::scalar(const Describe& found, std::string* s, bool is_null) {
  // Scalars inside a skipped container are dropped. A scalar that is itself the skipped value ends
  // the skip.
  if (skip_depth_ > 0) return true;
  if (skip_value_) {
    skip_value_ = false;
    return true;
  }
  // found builds its description only on these error paths. A null participants value fails too,
  // as expected a sequence.
  switch (state_) {
    case State::root: return type_error(found(), "a sequence");
    case State::records: return type_error(found(), record_name());
    case State::participants: return type_error(found(), "struct Participant");
    case State::record:
    case State::participant: {
      if (field_ == Field::participants) return type_error(found(), "a sequence");
      auto* target = text_target();
      if (is_null) {
        target->reset();
      } else if (s) {
        *target = std::move(*s);
      } else {
        return type_error(found(), "a string");
      }
      return true;
    }
    case State::done: return fail("trailing value");
  }
  return true;
}

// The top-level array enters records, and each object there appends a record with cleared field
// bits. A participants array enters participants, and each object in it appends a participant,
// clearing only the name bit. A container as any other field's value is refused as expected a
// string.
bool RecordReader::open(bool object) {
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  // The unknown key's value is a container. Depth starts at 1, nested opens raise it, closes lower
  // it, and the matching close ends the skip.
  if (skip_value_) {
    skip_value_ = false;
    skip_depth_ = 1;
    return true;
  }
  const std::string found = object ? "map" : "sequence";
  switch (state_) {
    case State::root:
      if (object) return type_error(found, "a sequence");
      state_ = State::records;
      return true;
    case State::records:
      if (!object) return type_error(found, record_name());
      if (kind_ == FileKind::meetings) {
        meetings_.emplace_back();
      } else {
        folders_.emplace_back();
      }
      seen_fields_ = 0;
      state_ = State::record;
      return true;
    case State::record:
      if (field_ != Field::participants) return type_error(found, "a string");
      if (object) return type_error(found, "a sequence");
      state_ = State::participants;
      return true;
    case State::participants:
      if (!object) return type_error(found, "struct Participant");
      meetings_.back().participants.emplace_back();
      seen_fields_ &= ~(1u << static_cast<unsigned>(Field::name));
      state_ = State::participant;
      return true;
    case State::participant: return type_error(found, "a string");
    case State::done: return fail("trailing value");
  }
  return true;
}

// Each close steps one level up. Closing the top-level array reaches done, where any further value
// fails as trailing.
bool RecordReader::close() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  switch (state_) {
    case State::records: state_ = State::done; break;
    case State::record: state_ = State::records; break;
    case State::participants: state_ = State::record; break;
    case State::participant: state_ = State::participants; break;
    default: break;
  }
  return true;
}

}  // namespace

// A set variable wins even when empty, and the test expects an empty path then. Otherwise the
// folder is .quellon/data under the home folder reported by base::app_location.
stdfs::path resolve_data_dir() {
  if (auto dir = base::fs::env("QUELLON_DATA_DIR")) return stdfs::path(*dir);
  return base::app_location::home_dir() / ".quellon" / "data";
}

// into is cleared before the type check and again on a read error, so a failed call leaves it
// empty. The descriptor is closed on each path.
base::Status<> read_file_into(const stdfs::path& path, std::string& into) {
  // Opened without waiting, and read only as a regular file: a FIFO put in
  // a data file's place would otherwise hold the server forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::err(base::fs::errno_text(errno));
  struct stat st;
  std::size_t size = 0;
  into.clear();
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::err("not a regular file");
  }
  if (st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
  // Read straight into the result; grow when the file is longer than stat said.
  into.resize(std::max<std::size_t>(size + 1, 4096));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer means the file grew after fstat; doubling keeps the read going until end of
    // file.
    if (filled == into.size()) into.resize(into.size() * 2);
    const ssize_t n = ::read(fd, into.data() + filled, into.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      into.clear();
      return base::err(base::fs::errno_text(e));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  into.resize(filled);
  return base::ok_status();
}

base::Status<> read_transcript_into(const stdfs::path& path, std::string& into) {
  into.clear();
  // Records arrive by sync, so the path is outside input: only a file of the
  // data is read, by the application's rule (beneath the data folder or
  // beneath its output folder, wherever a link has moved that), opened below
  // the folder's descriptor in one step (a relative path is taken from the
  // data folder).
  const stdfs::path data = resolve_data_dir();
  auto opened = base::open_in_data(path.is_relative() ? data / path : path, data, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.error() == EACCES) return base::err(std::string("not a file of the data folder"));
    return base::err(base::fs::errno_text(opened.error()));
  }
  // From here the descriptor is closed by hand: fail closes it with each error, and the success
  // path closes it after reading.
  const int fd = opened->release();
  auto fail = [fd](std::string reason) {
    ::close(fd);
    return base::err(std::move(reason));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(base::fs::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  struct statfs fs {};
  // Files on proc and sysfs are refused although fstat reports them regular. If fstatfs itself
  // fails, this check is skipped.
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))
    return fail("not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_transcript_bytes)
    return fail("file is larger than 64 MiB");
  // No more than the size checked above is read, whatever the file does meanwhile.
  const auto size = static_cast<std::size_t>(st.st_size);
  into.resize(size);
  std::size_t filled = 0;
  // A file that grows is still read only up to the checked size, and one that shrinks ends early
  // on a zero-byte read. into is then cut to what was read.
  while (filled < size) {
    const ssize_t n = ::read(fd, into.data() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      into.clear();
      return fail(base::fs::errno_text(e));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  into.resize(filled);
  return base::ok_status();
}

base::Result<std::string> read_transcript_file(const stdfs::path& path) {
  std::string text;
  if (auto r = read_transcript_into(path, text); !r) return base::err(r.error());
  if (!base::utf8::is_valid(text)) return base::err(std::string(not_utf8_text));
  return text;
}

base::Result<std::string> read_text_file(const stdfs::path& path) {
  std::string text;
  if (auto r = read_file_into(path, text); !r) return base::err(r.error());
  if (!base::utf8::is_valid(text)) return base::err(std::string(not_utf8_text));
  return text;
}

// Each file is read at full speed; only one that fails is read again,
// counting where the parser is, so that the message can say where.
base::Result<std::vector<Meeting>> parse_meetings(std::string_view text) {
  if (auto meetings = RecordReader(FileKind::meetings, text, false).read_meetings()) return meetings;
  return RecordReader(FileKind::meetings, text, true).read_meetings();
}

base::Result<std::vector<Folder>> parse_folders(std::string_view text) {
  if (auto folders = RecordReader(FileKind::folders, text, false).read_folders()) return folders;
  return RecordReader(FileKind::folders, text, true).read_folders();
}

base::Result<std::vector<Meeting>> read_meetings_file() {
  const stdfs::path path = resolve_data_dir() / "meetings.json";
  auto text = read_text_file(path);
  // Both failures name meetings.json. The read failure adds its path in lossy form plus the
  // system's or encoding message.
  if (!text) return base::err(fmt::format("meetings.json を読めませんでした ({}): {}", base::fs::lossy(path), text.error()));
  auto meetings = parse_meetings(*text);
  if (!meetings) return base::err("meetings.json の解析に失敗: " + meetings.error());
  // The dates are compared in place, not copied for every comparison.
  const auto date = [](const Meeting& m) { return m.date ? std::string_view(*m.date) : std::string_view(); };
  // Sorts in descending text order: "2024-05-01 10:00" precedes "2024-05-01" as the longer string
  // with the same start. A missing date is the empty view and sorts last, and equal dates keep
  // file order.
  std::stable_sort(meetings->begin(), meetings->end(),
                   [&date](const Meeting& a, const Meeting& b) { return date(a) > date(b); });
  return meetings;
}

// Folders lacking an id or a name are left out. For a repeated id, the later name wins.
ProjectMap project_map(const std::vector<Folder>& folders) {
  ProjectMap map;
  for (const auto& folder : folders) {
    if (folder.id && folder.name) map[*folder.id] = *folder.name;
  }
  return map;
}

// Any failure, from a missing file to one wrongly shaped record, yields an empty map instead of an
// error.
ProjectMap read_folders_file() {
  auto text = read_text_file(resolve_data_dir() / "folders.json");
  if (!text) return {};
  auto folders = parse_folders(*text);
  if (!folders) return {};
  return project_map(*folders);
}

base::Result<const Meeting*> find_meeting(const std::vector<Meeting>& meetings, std::string_view id) {
  for (const auto& meeting : meetings) {
    if (meeting.id && *meeting.id == id) return &meeting;
  }
  return base::err(fmt::format("議事録 id={} が見つかりません。list_recent_meetings で id を確認してください。", id));
}

std::optional<std::string> project_name(const Meeting& meeting, const ProjectMap& projects) {
  if (!meeting.folder_id) return std::nullopt;
  auto it = projects.find(*meeting.folder_id);
  if (it == projects.end()) return std::nullopt;
  return it->second;
}

// An exact folder id match wins even when the map lacks that id. Otherwise the project name and
// filter are compared after to_lower. No folder means no match, even for an empty filter.
bool matches_project(const Meeting& meeting, std::string_view filter, const ProjectMap& projects) {
  if (!meeting.folder_id) return false;
  if (*meeting.folder_id == filter) return true;
  auto name = project_name(meeting, projects);
  return name && to_lower(*name) == to_lower(filter);
}

namespace {
Sorted optional_json(const std::optional<std::string>& v) { return v ? Sorted(*v) : Sorted(nullptr); }
}  // namespace

Sorted meeting_to_json(const Meeting& meeting, const ProjectMap& projects) {
  std::vector<std::string> names;
  for (const auto& participant : meeting.participants) {
    if (participant.name && std::find(names.begin(), names.end(), *participant.name) == names.end()) {
      names.push_back(*participant.name);
    }
  }
  Sorted out = Sorted::object();
  // Absent fields are written as null rather than left out. Summary, transcript path, notes and
  // folder id are not included, and the folder appears as its project name.
  out["id"] = optional_json(meeting.id);
  out["title"] = optional_json(meeting.title);
  out["date"] = optional_json(meeting.date);
  out["duration"] = optional_json(meeting.duration);
  out["status"] = optional_json(meeting.status);
  out["project"] = optional_json(project_name(meeting, projects));
  out["participants"] = names;
  return out;
}

}  // namespace mcp
