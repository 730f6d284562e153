/*
 * Reads JSON into typed records by acting as the SAX handler of nlohmann's parser, and writes
 * records back as JSON text or as ordered JSON values. Reader keeps a stack of frames (the root
 * target, a list of records, one record, a list of strings, a skipped value, or an opaque JSON
 * container), and each parser event goes to the top frame. That frame stores the value through the
 * field table's function pointers, pushes a new frame, or fails. Field operations push their
 * frames through the hook functions, so control passes back and forth between Reader and the
 * per-member templates. Writer tracks, for each open container, whether a member was written,
 * which decides commas and line breaks.
 */
#include "base/json_record.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/large_text.hpp"

namespace base::json_record {

// The streaming reader: nlohmann's lexer feeds events straight into typed
// records, so a large file never exists as a generic document in memory. Only
// values kept as opaque JSON are built as DOM nodes.
class Reader {
 public:
  using string_t = Sorted::string_t;
  using number_integer_t = Sorted::number_integer_t;
  using number_unsigned_t = Sorted::number_unsigned_t;
  using number_float_t = Sorted::number_float_t;
  using binary_t = Sorted::binary_t;

  // The root frame holds the target. A non-null emplace marks a list target, and a depth_limit of
  // 0 turns the depth check off.
  Reader(const Target& target, std::size_t depth_limit, std::string_view text)
      : depth_limit_(depth_limit), text_(text) {
    stack_.push_back(Frame{Kind::root, target.schema, target.object, target.emplace});
  }

  // --- SAX events ---
  bool null() {
    // A default Scalar already has the null kind.
    Scalar v;
    return scalar(v);
  }
  bool boolean(bool b) {
    Scalar v;
    v.kind = Scalar::Kind::boolean;
    v.boolean = b;
    return scalar(v);
  }
  bool number_integer(number_integer_t n) {
    Scalar v;
    // Non-negative integers take the unsigned kind so u32 members accept them; only negatives use
    // the integer kind. For example, 5 becomes unsigned 5, and -3 becomes integer -3.
    v.kind = n < 0 ? Scalar::Kind::integer : Scalar::Kind::unsigned_integer;
    v.integer = n;
    v.unsigned_integer = static_cast<std::uint64_t>(n);
    return scalar(v);
  }
  bool number_unsigned(number_unsigned_t n) {
    Scalar v;
    v.kind = Scalar::Kind::unsigned_integer;
    v.unsigned_integer = n;
    return scalar(v);
  }
  bool number_float(number_float_t f, const string_t& literal) {
    Scalar v;
    v.kind = Scalar::Kind::floating;
    v.floating = f;
    // The literal is what error messages print for a float.
    v.literal = literal;
    return scalar(v);
  }
  bool string(string_t& s) {
    Scalar v;
    v.kind = Scalar::Kind::string;
    // Points at the parser's own buffer; a consumer may move the text out instead of copying it.
    v.string = &s;
    return scalar(v);
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k);
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex);

  // --- hooks for the field operations ---
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  void push_records(const Schema& schema, void* list, void* (*emplace)(void*)) {
    stack_.push_back(Frame{Kind::records, &schema, list, emplace});
  }
  // A strings frame has no schema; object is the target vector.
  void push_strings(std::vector<std::string>* list) { stack_.push_back(Frame{Kind::strings, nullptr, list}); }
  void push_json(Sorted* node) {
    Frame f{Kind::json};
    f.node = node;
    stack_.push_back(std::move(f));
  }

  const std::string& error() const { return error_; }

 private:
  enum class Kind : std::uint8_t { root, records, record, strings, skip, json };
  struct Frame {
    Kind kind;
    const Schema* schema = nullptr;
    void* object = nullptr;
    void* (*emplace)(void*) = nullptr;
    // Bit i is set once the key of field i has been read; close() checks required fields against
    // it.
    std::uint64_t seen = 0;  // record: table keys met so far
    int field = -1;          // record: the member whose value comes next; -1 none, -2 unknown key
    std::size_t skip = 0;    // skip: nesting inside the skipped value
    Sorted* node = nullptr;  // json: the container being filled
    std::string key;         // json: the member whose value comes next
  };

  bool scalar(Scalar& v);
  bool open(bool array);
  bool close();
  void push_record(const Schema& schema, void* record) { stack_.push_back(Frame{Kind::record, &schema, record}); }

  std::size_t depth_limit_;
  std::size_t depth_ = 0;
  std::string_view text_;
  std::vector<Frame> stack_;
  std::string error_;
};

namespace {

std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::null: return "null";
    case Scalar::Kind::boolean: return fmt::format("boolean `{}`", v.boolean);
    case Scalar::Kind::integer: return fmt::format("integer `{}`", v.integer);
    case Scalar::Kind::unsigned_integer: return fmt::format("integer `{}`", v.unsigned_integer);
    case Scalar::Kind::floating: return fmt::format("floating point `{}`", v.literal);
    case Scalar::Kind::string:
      return fmt::format("string {}", Sorted(*v.string).dump(-1, ' ', false, Sorted::error_handler_t::replace));
  }
  return "value";
}

Sorted from_scalar(Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::boolean: return v.boolean;
    case Scalar::Kind::integer: return v.integer;
    case Scalar::Kind::unsigned_integer: return v.unsigned_integer;
    case Scalar::Kind::floating: return v.floating;
    case Scalar::Kind::string: return std::move(*v.string);
    case Scalar::Kind::null: break;
  }
  return nullptr;
}

}  // namespace

bool Reader::scalar(Scalar& v) {
  Frame& f = stack_.back();
  switch (f.kind) {
    case Kind::root:
      // A scalar never fits at the root. The message names "a sequence" for a list target and the
      // record's schema name otherwise.
      return invalid_type(*this, v, f.emplace ? std::string_view("a sequence") : f.schema->name);
    case Kind::records:
      return invalid_type(*this, v, f.schema->name);
    case Kind::record: {
      const int field = f.field;
      // Cleared before storing so each value is matched only to the key just before it; a negative
      // value means the key was unknown and the value is dropped.
      f.field = -1;
      if (field < 0) return true;  // value of an unknown key
      return f.schema->fields[static_cast<std::size_t>(field)].scalar(f.object, *this, v);
    }
    case Kind::strings:
      if (v.kind != Scalar::Kind::string) return invalid_type(*this, v, "a string");
      // Moves the parser's string into the vector without copying.
      static_cast<std::vector<std::string>*>(f.object)->push_back(std::move(*v.string));
      return true;
    case Kind::skip:
      return true;
    case Kind::json:
      // Arrays append the value; objects set the member named by the last key.
      if (f.node->is_array()) {
        f.node->push_back(from_scalar(v));
      } else {
        (*f.node)[f.key] = from_scalar(v);
      }
      return true;
  }
  return true;
}

bool Reader::open(bool array) {
  // Every open counts, including those inside skipped values and opaque JSON. With max_depth 127,
  // a top-level list is depth 1, its records are depth 2, and the 128th nested open fails.
  if (++depth_ > depth_limit_ && depth_limit_ != 0) return fail("recursion limit exceeded");
  Frame& f = stack_.back();
  switch (f.kind) {
    case Kind::root:
      // A list target needs an array and stacks a records frame over the root; a record target
      // needs an object.
      if (f.emplace) {
        if (!array) return invalid_container(*this, array, "a sequence");
        push_records(*f.schema, f.object, f.emplace);
      } else {
        if (array) return invalid_container(*this, array, f.schema->name);
        push_record(*f.schema, f.object);
      }
      return true;
    case Kind::records: {
      if (array) return invalid_container(*this, array, f.schema->name);
      // Each object in the list first appends a default record to the vector, then its members
      // fill that record in place.
      void* record = f.emplace(f.object);
      push_record(*f.schema, record);
      return true;
    }
    case Kind::record: {
      const int field = f.field;
      f.field = -1;
      // A container under an unknown key gets a skip frame. Nested opens raise its count, closes
      // lower it, and the close at count 0 pops it.
      if (field < 0) {
        stack_.push_back(Frame{Kind::skip});
        return true;
      }
      // The field's open op decides what follows: a strings, records or json frame, or a type
      // error.
      return f.schema->fields[static_cast<std::size_t>(field)].open(f.object, *this, array);
    }
    case Kind::strings:
      return invalid_container(*this, array, "a string");
    case Kind::skip:
      ++f.skip;
      return true;
    case Kind::json: {
      // The child goes into the parent first and is then filled through a pointer into the
      // parent's storage; the parent is not touched again until the child frame is popped.
      Sorted child = array ? Sorted::array() : Sorted::object();
      Sorted* placed;
      if (f.node->is_array()) {
        f.node->push_back(std::move(child));
        placed = &f.node->back();
      } else {
        placed = &((*f.node)[f.key] = std::move(child));
      }
      push_json(placed);
      return true;
    }
  }
  return true;
}

bool Reader::close() {
  --depth_;
  Frame& f = stack_.back();
  // This closes a container nested inside the skipped value, not the skipped value itself.
  if (f.kind == Kind::skip && f.skip > 0) {
    --f.skip;
    return true;
  }
  if (f.kind == Kind::record) {
    const auto& fields = f.schema->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Required fields are checked in table order, so the first one missing is named. For
      // example, a table of a (required) and b with only b read fails with "missing field `a`".
      if (fields[i].required && !(f.seen & (std::uint64_t{1} << i))) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
  }
  // Pops the frame, which hands control back to the records, record or root frame below.
  stack_.pop_back();
  return true;
}

bool Reader::key(string_t& k) {
  Frame& f = stack_.back();
  if (f.kind == Kind::json) {
    // In opaque JSON the key is only remembered for the value that follows.
    f.key = std::move(k);
    return true;
  }
  if (f.kind != Kind::record) return true;  // inside a skipped value
  const auto& fields = f.schema->fields;
  // A linear search by key. Only keys in the table are checked for duplicates; repeated unknown
  // keys pass.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key != k) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (f.seen & bit) return fail(fmt::format("duplicate field `{}`", fields[i].key));
    f.seen |= bit;
    f.field = static_cast<int>(i);
    return true;
  }
  // Marks an unknown key, so the next scalar is ignored and the next container is skipped.
  f.field = -2;
  return true;
}

bool Reader::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
  // nlohmann's text reads "[json.exception.parse_error.101] parse error at
  // line 1, column 3: syntax error ..."; keep the part after the prefix.
  std::string what = ex.what();
  const auto colon = what.find(": ");
  // Keeps the text after the first ": ", for example "syntax error ...".
  if (colon != std::string::npos) what = what.substr(colon + 2);
  // Steps back one from the parser's position, staying at zero, before turning it into a line and
  // column.
  auto [line, column] = json::line_column(text_, position > 0 ? position - 1 : 0);
  return fail(fmt::format("{} at line {} column {}", what, line, column));
}

// --- hooks -------------------------------------------------------------------

bool invalid_type(Reader& reader, const Scalar& value, std::string_view expected) {
  // For example: "invalid type: boolean `true`, expected u32".
  return reader.fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

bool invalid_container(Reader& reader, bool array, std::string_view expected) {
  // A container is described only as "sequence" or "map", never by its contents.
  return reader.fail(fmt::format("invalid type: {}, expected {}", array ? "sequence" : "map", expected));
}

bool invalid_value(Reader& reader, const Scalar& value, std::string_view expected) {
  // Used when the JSON type is right but the value is out of range, such as -1 or 4294967296 for a
  // u32.
  return reader.fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

// The hooks return true so field ops can return their result directly.
bool push_records(Reader& reader, const Schema& schema, void* list, void* (*emplace)(void*)) {
  reader.push_records(schema, list, emplace);
  return true;
}

bool push_strings(Reader& reader, std::vector<std::string>* list) {
  reader.push_strings(list);
  return true;
}

bool push_json(Reader& reader, Sorted* node) {
  reader.push_json(node);
  return true;
}

// --- documents -----------------------------------------------------------------

Status<> read_text(std::string_view text, const Target& target) {
  Reader reader(target, max_depth, text);
  // With strict mode on, anything but whitespace after the value is a parse error. The result is
  // false when the parser fails or any handler returns false.
  const bool ok = Sorted::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (ok) return ok_status();
  // Falls back to a generic message if the parser stopped without a handler recording one.
  return err(reader.error().empty() ? std::string("invalid JSON") : reader.error());
}

namespace {

// Feeds a parsed value to the reader as if it were being parsed.
bool replay(const Ordered& v, Reader& r) {
  switch (v.type()) {
    case Ordered::value_t::object: {
      if (!r.start_object(v.size())) return false;
      for (const auto& [k, x] : *v.get_ptr<const Ordered::object_t*>()) {
        // Copied because key() takes a mutable reference and may move from it; the same holds for
        // the string below.
        std::string key = k;
        if (!r.key(key) || !replay(x, r)) return false;
      }
      return r.end_object();
    }
    case Ordered::value_t::array: {
      if (!r.start_array(v.size())) return false;
      for (const auto& x : *v.get_ptr<const Ordered::array_t*>()) {
        if (!replay(x, r)) return false;
      }
      return r.end_array();
    }
    case Ordered::value_t::string: {
      std::string s = v.get_ref<const std::string&>();
      return r.string(s);
    }
    case Ordered::value_t::boolean: return r.boolean(v.get<bool>());
    case Ordered::value_t::number_integer: return r.number_integer(v.get<std::int64_t>());
    case Ordered::value_t::number_unsigned: return r.number_unsigned(v.get<std::uint64_t>());
    // The literal is rebuilt with dump(), so error messages show the number as nlohmann writes it.
    case Ordered::value_t::number_float: return r.number_float(v.get<double>(), v.dump());
    // Null and any other type replay as null.
    default: return r.null();
  }
}

}  // namespace

Status<> read_value(const Ordered& value, const Target& target) {
  // A limit of 0 removes the depth check. The empty text is read only by parse_error, which replay
  // never calls.
  Reader reader(target, 0, {});
  if (replay(value, reader)) return ok_status();
  return err(reader.error());
}

// --- writer --------------------------------------------------------------------

void Writer::open(char bracket) {
  out_ += bracket;
  // false means the new container has no members yet.
  has_members_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had = has_members_.back();
  has_members_.pop_back();
  // A line break comes before the closing bracket only after members, so empty containers stay []
  // or {}. The bracket is indented at the parent's level, since the entry was popped first. For
  // example, pretty output of {"a":1} is "{", "  \"a\": 1", "}".
  if (had && pretty_) next_line(has_members_.size());
  out_ += bracket;
}

void Writer::next_line(std::size_t level) {
  out_ += '\n';
  // Two spaces for each open container.
  out_.append(level * 2, ' ');
}

void Writer::element() {
  // A comma goes before every member except the first.
  if (has_members_.back()) {
    out_ += ',';
  } else {
    has_members_.back() = true;
  }
  if (pretty_) next_line(has_members_.size());
}

void Writer::key(std::string_view k) {
  element();
  string(k);
  if (pretty_) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
}

namespace {

// `s` as a JSON string at the end of `out`: only quotes, backslashes and
// control characters are escaped, in runs, as nlohmann writes them.
template <class Out>
void append_escaped(Out& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.append(std::string_view("\""));
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, other than quote and backslash, pass through unchanged, UTF-8 included,
    // and are copied in runs.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the unescaped run before this byte, then starts the next run after it.
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append(std::string_view("\\\"")); break;
      case '\\': out.append(std::string_view("\\\\")); break;
      case '\b': out.append(std::string_view("\\b")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      case '\n': out.append(std::string_view("\\n")); break;
      case '\f': out.append(std::string_view("\\f")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(std::string_view(escaped, sizeof escaped));
      }
    }
  }
  // The run after the last escaped byte, or the whole string if nothing was escaped.
  out.append(s.substr(run));
  out.append(std::string_view("\""));
}

}  // namespace

// The same escaping as Writer::string, but appended to a LargeText.
void append_string(LargeText& out, std::string_view s) { append_escaped(out, s); }

void Writer::string(std::string_view s) { append_escaped(out_, s); }

void Writer::integer(std::int64_t v) {
  // 24 bytes hold any 64-bit integer: up to 20 digits plus a sign.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  out_.append(buffer, end);
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  out_.append(buffer, end);
}

void Writer::floating(double v) {
  // The same shortest round-trip form nlohmann writes ("12.0", "0.25",
  // "1e+20"), so every JSON text we produce agrees on numbers.
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity, so these values are written as null.
    out_ += "null";
    return;
  }
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, v);
  out_.append(buffer, end);
}

void Writer::json(const Sorted& value) {
  switch (value.type()) {
    case Sorted::value_t::object:
      begin_object();
      // Members come out in the order the Sorted object stores them.
      for (const auto& [k, v] : *value.get_ptr<const Sorted::object_t*>()) {
        key(k);
        json(v);
      }
      end_object();
      return;
    case Sorted::value_t::array:
      begin_array();
      for (const auto& v : *value.get_ptr<const Sorted::array_t*>()) {
        element();
        json(v);
      }
      end_array();
      return;
    case Sorted::value_t::string: string(value.get_ref<const std::string&>()); return;
    case Sorted::value_t::boolean: boolean(value.get<bool>()); return;
    case Sorted::value_t::number_integer: integer(value.get<std::int64_t>()); return;
    case Sorted::value_t::number_unsigned: unsigned_integer(value.get<std::uint64_t>()); return;
    case Sorted::value_t::number_float: floating(value.get<double>()); return;
    default: out_ += "null"; return;
  }
}

void Writer::record(const Schema& schema, const void* record) {
  begin_object();
  for (const Field& f : schema.fields) {
    // An optional member with no value is left out, key included.
    if (!f.present(record)) continue;
    key(f.key);
    // The field's write op writes the value just after the key.
    f.write(record, *this);
  }
  end_object();
}

Ordered record_value(const Schema& schema, const void* record) {
  Ordered out = Ordered::object();
  auto& members = *out.get_ptr<Ordered::object_t*>();
  for (const Field& f : schema.fields) {
    if (!f.present(record)) continue;
    // A null placeholder member is appended first so the key keeps its table position; the field's
    // value op then fills it in place.
    members.emplace_back(std::string(f.key), nullptr);
    f.value(record, members.back().second);
  }
  return out;
}

Ordered ordered_from_sorted(const Sorted& value) {
  switch (value.type()) {
    case Sorted::value_t::object: {
      Ordered out = Ordered::object();
      auto& members = *out.get_ptr<Ordered::object_t*>();
      // The Ordered object is built directly in the order the Sorted value holds its members.
      for (const auto& [k, v] : *value.get_ptr<const Sorted::object_t*>()) members.emplace_back(k, ordered_from_sorted(v));
      return out;
    }
    case Sorted::value_t::array: {
      Ordered out = Ordered::array();
      for (const auto& v : *value.get_ptr<const Sorted::array_t*>()) out.push_back(ordered_from_sorted(v));
      return out;
    }
    case Sorted::value_t::string: return value.get_ref<const std::string&>();
    case Sorted::value_t::boolean: return value.get<bool>();
    case Sorted::value_t::number_integer: return value.get<std::int64_t>();
    case Sorted::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Sorted::value_t::number_float: return value.get<double>();
    // Null and any other type become null.
    default: return nullptr;
  }
}

}  // namespace base::json_record
