#pragma once
// Typed JSON records described by a table of fields: a strict streaming reader
// and a writer that emits the members in table order.
//
// A record type gets one table (`schema_for<R>()`), built from `field<&R::m>`
// entries. The member's C++ type decides the JSON type it takes:
//   std::string, bool, std::uint32_t, std::int64_t, double  - a value that must
//       not be null;
//   std::optional<...> of those                             - null or absent
//       means "no value", which is not written;
//   std::vector<std::string>, std::vector<R2> (R2 with its own table), and
//       their std::optional forms                           - arrays;
//   std::optional<base::json::Sorted>                       - any JSON value but
//       null, kept as it is and written with its members in byte order.
//
// Reading is strict: exactly the JSON type of the member (integers only as
// integer literals within range), a repeated table key is "duplicate field
// `k`", a missing required key "missing field `k`", a non-object in a record's
// place names the record ("struct MeetingData"). Unknown keys are skipped.
// Errors read like "invalid type: integer `2`, expected a string".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace base {
class LargeText;
}

namespace base::json_record {

using Sorted = base::json::Sorted;
using Ordered = base::json::Ordered;

// Deepest nesting of arrays and objects a document may reach when read from
// text: a top-level list is level 1, its records level 2.
inline constexpr std::size_t max_depth = 127;

// One scalar JSON value as the reader meets it.
struct Scalar {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string_view literal;        // the float as written
  std::string* string = nullptr;   // may be moved from
};

class Reader;
class Writer;

struct Field {
  std::string_view key;
  bool required;
  bool (*scalar)(void* record, Reader& reader, Scalar& value);
  bool (*open)(void* record, Reader& reader, bool array);
  bool (*present)(const void* record);
  void (*write)(const void* record, Writer& writer);
  void (*value)(const void* record, Ordered& out);  // the member as a JSON value
};

struct Schema {
  std::string_view name;  // "struct MeetingData"
  std::span<const Field> fields;
};

// Specialised (declared before use) for every record type.
template <class R>
const Schema& schema_for();

// --- hooks the field operations use; defined in json_record.cpp ---------------
bool invalid_type(Reader& reader, const Scalar& value, std::string_view expected);
bool invalid_container(Reader& reader, bool array, std::string_view expected);
bool invalid_value(Reader& reader, const Scalar& value, std::string_view expected);
bool push_records(Reader& reader, const Schema& schema, void* list, void* (*emplace)(void*));
bool push_strings(Reader& reader, std::vector<std::string>* list);
bool push_json(Reader& reader, Sorted* node);

// `s` (valid UTF-8) as a JSON string at the end of `out`, as the writer
// below writes strings, straight into the large text's own memory.
void append_string(LargeText& out, std::string_view s);

// Output with the two renderings: compact (no whitespace) and pretty (two
// spaces a level, "key": value, [] and {} for empty containers).
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);   // member separator, key and colon
  void element();                 // separator before an array element
  void string(std::string_view s);
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void floating(double v);
  void json(const Sorted& value);
  void record(const Schema& schema, const void* record);

 private:
  void open(char bracket);
  void close(char bracket);
  void next_line(std::size_t level);
  std::string& out_;
  bool pretty_;
  std::vector<bool> has_members_;
};

// A record as a JSON value, members in table order.
Ordered record_value(const Schema& schema, const void* record);
// The same value, object members in the (byte) order the source holds them.
Ordered ordered_from_sorted(const Sorted& value);

// --- per-member operations ----------------------------------------------------
namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct unwrap {
  using type = T;
};
template <class T>
struct unwrap<std::optional<T>> {
  using type = T;
};

template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (is_vector<T>::value) return "a sequence";
  else return "any valid JSON value";
}

template <class R, auto Member>
using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*Member)>;

// Stores a scalar into a value of type V (not optional); false on a type error.
template <class V>
bool assign(V& slot, Reader& reader, Scalar& v) {
  using K = Scalar::Kind;
  if constexpr (std::is_same_v<V, std::string>) {
    if (v.kind != K::string) return invalid_type(reader, v, "a string");
    slot = std::move(*v.string);
  } else if constexpr (std::is_same_v<V, bool>) {
    if (v.kind != K::boolean) return invalid_type(reader, v, "a boolean");
    slot = v.boolean;
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    if (v.kind == K::integer) return invalid_value(reader, v, "u32");
    if (v.kind != K::unsigned_integer) return invalid_type(reader, v, "u32");
    if (v.unsigned_integer > 0xFFFFFFFFull) return invalid_value(reader, v, "u32");
    slot = static_cast<std::uint32_t>(v.unsigned_integer);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    if (v.kind == K::integer) {
      slot = v.integer;
    } else if (v.kind == K::unsigned_integer) {
      if (v.unsigned_integer > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(reader, v, "i64");
      slot = static_cast<std::int64_t>(v.unsigned_integer);
    } else {
      return invalid_type(reader, v, "i64");
    }
  } else if constexpr (std::is_same_v<V, double>) {
    if (v.kind == K::floating) slot = v.floating;
    else if (v.kind == K::integer) slot = static_cast<double>(v.integer);
    else if (v.kind == K::unsigned_integer) slot = static_cast<double>(v.unsigned_integer);
    else return invalid_type(reader, v, "f64");
  } else if constexpr (std::is_same_v<V, Sorted>) {
    switch (v.kind) {
      case K::boolean: slot = v.boolean; break;
      case K::integer: slot = v.integer; break;
      case K::unsigned_integer: slot = v.unsigned_integer; break;
      case K::floating: slot = v.floating; break;
      case K::string: slot = std::move(*v.string); break;
      case K::null: slot = nullptr; break;
    }
  } else {
    static_assert(is_vector<V>::value, "unsupported member type");
    return invalid_type(reader, v, "a sequence");
  }
  return true;
}

template <class R, auto Member>
bool scalar_op(void* record, Reader& reader, Scalar& v) {
  using T = member_t<R, Member>;
  T& slot = static_cast<R*>(record)->*Member;
  if constexpr (is_optional<T>::value) {
    if (v.kind == Scalar::Kind::null) {
      slot.reset();
      return true;
    }
    typename T::value_type value{};
    if (!assign(value, reader, v)) return false;
    slot = std::move(value);
    return true;
  } else {
    return assign(slot, reader, v);
  }
}

template <class V>
bool open_into(V& slot, Reader& reader, bool array) {
  if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    if (!array) return invalid_container(reader, array, "a sequence");
    return push_strings(reader, &slot);
  } else if constexpr (is_vector<V>::value) {
    using E = typename V::value_type;
    if (!array) return invalid_container(reader, array, "a sequence");
    return push_records(reader, schema_for<E>(), &slot, [](void* list) -> void* {
      return &static_cast<std::vector<E>*>(list)->emplace_back();
    });
  } else if constexpr (std::is_same_v<V, Sorted>) {
    slot = array ? Sorted::array() : Sorted::object();
    return push_json(reader, &slot);
  } else {
    return invalid_container(reader, array, expected_name<V>());
  }
}

template <class R, auto Member>
bool open_op(void* record, Reader& reader, bool array) {
  using T = member_t<R, Member>;
  T& slot = static_cast<R*>(record)->*Member;
  if constexpr (is_optional<T>::value) {
    slot.emplace();
    return open_into(*slot, reader, array);
  } else {
    return open_into(slot, reader, array);
  }
}

template <class R, auto Member>
bool present_op(const void* record) {
  using T = member_t<R, Member>;
  if constexpr (is_optional<T>::value) {
    return (static_cast<const R*>(record)->*Member).has_value();
  } else {
    return true;
  }
}

template <class V>
void write_value(const V& value, Writer& w) {
  if constexpr (std::is_same_v<V, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<V, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    w.integer(value);
  } else if constexpr (std::is_same_v<V, double>) {
    w.floating(value);
  } else if constexpr (std::is_same_v<V, Sorted>) {
    w.json(value);
  } else {
    static_assert(is_vector<V>::value, "unsupported member type");
    w.begin_array();
    for (const auto& item : value) {
      w.element();
      if constexpr (std::is_same_v<typename V::value_type, std::string>) {
        w.string(item);
      } else {
        w.record(schema_for<typename V::value_type>(), &item);
      }
    }
    w.end_array();
  }
}

template <class R, auto Member>
void write_op(const void* record, Writer& w) {
  using T = member_t<R, Member>;
  const T& slot = static_cast<const R*>(record)->*Member;
  if constexpr (is_optional<T>::value) {
    write_value(*slot, w);
  } else {
    write_value(slot, w);
  }
}

template <class V>
Ordered to_value(const V& value) {
  if constexpr (std::is_same_v<V, Sorted>) {
    return ordered_from_sorted(value);
  } else if constexpr (is_vector<V>::value) {
    Ordered out = Ordered::array();
    for (const auto& item : value) {
      if constexpr (std::is_same_v<typename V::value_type, std::string>) {
        out.push_back(item);
      } else {
        out.push_back(record_value(schema_for<typename V::value_type>(), &item));
      }
    }
    return out;
  } else {
    return Ordered(value);
  }
}

template <class R, auto Member>
void value_op(const void* record, Ordered& out) {
  using T = member_t<R, Member>;
  const T& slot = static_cast<const R*>(record)->*Member;
  if constexpr (is_optional<T>::value) {
    out = to_value(*slot);
  } else {
    out = to_value(slot);
  }
}

template <class M>
struct member_class;
template <class C, class T>
struct member_class<T C::*> {
  using type = C;
};

}  // namespace detail

// One table entry for `Member`. `required`: the key must be present when read.
template <auto Member>
constexpr Field field(std::string_view key, bool required = false) {
  using R = typename detail::member_class<decltype(Member)>::type;
  return Field{key,
               required,
               &detail::scalar_op<R, Member>,
               &detail::open_op<R, Member>,
               &detail::present_op<R, Member>,
               &detail::write_op<R, Member>,
               &detail::value_op<R, Member>};
}

// --- reading and writing whole documents -------------------------------------

// Where a reader puts what it reads: one record, or a list of records.
struct Target {
  const Schema* schema;
  void* object;                           // the record, or the std::vector
  void* (*emplace)(void* list) = nullptr; // set for a list
};

// Reads `text` (exactly one JSON value followed only by whitespace) into
// `target`, refusing nesting deeper than `max_depth` levels.
Status<> read_text(std::string_view text, const Target& target);
// Reads an already parsed value by the same rules; its depth is not limited
// here (the parser that built it applied its own limit).
Status<> read_value(const Ordered& value, const Target& target);

template <class R>
Target list_target(std::vector<R>& list) {
  return Target{&schema_for<R>(), &list,
                [](void* l) -> void* { return &static_cast<std::vector<R>*>(l)->emplace_back(); }};
}
template <class R>
Target record_target(R& record) {
  return Target{&schema_for<R>(), &record, nullptr};
}

template <class R>
Result<std::vector<R>> read_list_text(std::string_view text) {
  std::vector<R> list;
  if (auto r = read_text(text, list_target(list)); !r) return err(r.error());
  return list;
}
template <class R>
Result<std::vector<R>> read_list_value(const Ordered& value) {
  std::vector<R> list;
  if (auto r = read_value(value, list_target(list)); !r) return err(r.error());
  return list;
}

template <class R>
std::string write_list(const std::vector<R>& list, bool pretty) {
  std::string out;
  Writer w(out, pretty);
  w.begin_array();
  for (const R& item : list) {
    w.element();
    w.record(schema_for<R>(), &item);
  }
  w.end_array();
  return out;
}
template <class R>
Ordered to_ordered(const R& record) {
  return record_value(schema_for<R>(), &record);
}
template <class R>
Ordered to_ordered(const std::vector<R>& list) {
  Ordered out = Ordered::array();
  for (const R& item : list) out.push_back(record_value(schema_for<R>(), &item));
  return out;
}

template <class R>
std::string write_record(const R& record, bool pretty) {
  std::string out;
  Writer(out, pretty).record(schema_for<R>(), &record);
  return out;
}

}  // namespace base::json_record
