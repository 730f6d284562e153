#include "base/json.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace base::json {
namespace {

// Builds an ordered DOM from SAX events while enforcing the options. nlohmann's
// own DOM builder cannot see repeated keys (it overwrites) and has no depth
// limit, so this mirrors it with both checks.
class StrictBuilder : public nlohmann::json_sax<Ordered> {
 public:
  // `text_size`: the length of the text parsed.
  StrictBuilder(Ordered& root, const ReadOptions& options, std::size_t text_size)
      : root_(root), options_(options), room_(text_size >= large_text ? text_size : 0) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override {
    // A short text leaves the room made for a long one to the tokens after it.
    if (room_ != 0 && v.capacity() >= room_ && v.size() < room_ / 4) return put(std::string(v));
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Ordered::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Ordered::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Level& level = stack_.back();
    Ordered& object = *level.value;
    auto& members = *object.get_ptr<Ordered::object_t*>();
    // Small objects are searched linearly; larger ones get a key set so a
    // huge object stays linear overall.
    bool seen = false;
    if (level.keys) {
      seen = !level.keys->insert(k).second;
    } else {
      for (const auto& member : members) {
        if (member.first == k) {
          seen = true;
          break;
        }
      }
      if (!seen && members.size() >= 16) {
        level.keys = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& member : members) level.keys->insert(member.first);
        level.keys->insert(k);
      }
    }
    if (seen) {
      if (options_.duplicates == Duplicates::reject) return fail(fmt::format("duplicate key `{}`", k));
      for (auto& member : members) {
        if (member.first == k) {
          pending_ = &member.second;
          return true;
        }
      }
    }
    if (room_ != 0 && k.capacity() >= room_) {
      members.emplace_back(std::string(k), nullptr);
    } else {
      members.emplace_back(std::move(k), nullptr);
      make_room(k);
    }
    pending_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      position_ = position;
      error_ = ex.what();
    }
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t error_position() const { return position_; }
  bool own_error() const { return own_error_; }

 private:
  struct Level {
    Ordered* value;
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  // The parser reads each token into the buffer it hands to key() and
  // string() (`buffer`), growing it by doubling: a long text (a transcript
  // sent as a member of an object) would be copied at each doubling, and
  // past glibc's mapping threshold each copy is memory mapped and faulted in
  // anew (base/runtime.cpp). In a long JSON text the buffer gets room for
  // the whole text at once after a name; what is not written is never
  // touched, and a text that takes the room leaves a quarter of it written
  // at least, so a parse makes room at most five times.
  static constexpr std::size_t large_text = std::size_t{1} << 20;
  void make_room(string_t& buffer) const {
    if (room_ == 0 || buffer.capacity() >= room_) return;
    buffer.clear();
    buffer.reserve(room_);
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    own_error_ = true;
    return false;
  }

  Ordered* place(Ordered&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Ordered& parent = *stack_.back().value;
    if (parent.is_array()) {
      auto& items = *parent.get_ptr<Ordered::array_t*>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  template <class V>
  bool put(V&& v) {
    place(Ordered(std::forward<V>(v)));
    return true;
  }

  bool open(Ordered&& container) {
    if (options_.max_depth != 0 && stack_.size() >= options_.max_depth) {
      return fail(fmt::format("nesting deeper than {} levels", options_.max_depth));
    }
    Ordered* placed = place(std::move(container));
    stack_.push_back(Level{placed, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Ordered& root_;
  const ReadOptions& options_;
  const std::size_t room_;  // the room a token buffer gets in a long text; 0 in a short one
  std::vector<Level> stack_;
  Ordered* pending_ = nullptr;
  std::string error_;
  std::size_t position_ = 0;
  bool own_error_ = false;
};

// nlohmann's messages read "[json.exception.parse_error.101] parse error at
// line 1, column 3: syntax error while parsing value - ..."; keep the useful
// tail.
std::string tidy_parser_message(const std::string& what) {
  auto colon = what.find(": ");
  std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
  return message;
}

// About how long `value` is once written (`indent` < 0: compactly), at
// `depth`: its texts and names with their quotes, its punctuation, and a
// guess for each number. Only an estimate (escapes make a text longer).
template <class V>
std::size_t written_size(const V& value, int indent, std::size_t depth) {
  // Each value of a container is written on a line of its own, indented.
  const std::size_t line = indent < 0 ? 1 : 2 + depth * static_cast<std::size_t>(indent);
  switch (value.type()) {
    case V::value_t::string:
      return value.template get_ref<const typename V::string_t&>().size() + 2;
    case V::value_t::object: {
      std::size_t n = 2 + line;
      for (const auto& [key, member] : value.items()) n += key.size() + 4 + line + written_size(member, indent, depth + 1);
      return n;
    }
    case V::value_t::array: {
      std::size_t n = 2 + line;
      for (const auto& item : value) n += 1 + line + written_size(item, indent, depth + 1);
      return n;
    }
    default:
      return 8;
  }
}

// Written straight into room for about all of it: a long text written into
// a string that grows would be copied at every doubling, and each of those
// copies past glibc's mapping threshold is memory mapped and faulted in anew
// (base/runtime.cpp). Room that is reserved and not written is never touched.
template <class V>
void dump_into(std::string& out, const V& value, int indent) {
  const std::size_t estimate = written_size(value, indent, 0);
  out.clear();
  out.reserve(estimate + estimate / 8);
  nlohmann::detail::serializer<V> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                         nlohmann::detail::error_handler_t::replace);
  if (indent >= 0)
    writer.dump(value, true, false, static_cast<unsigned int>(indent));
  else
    writer.dump(value, false, false, 0);
}

}  // namespace

Result<Ordered> parse(std::string_view text, const ReadOptions& options) {
  Ordered root;
  StrictBuilder builder(root, options, text.size());
  // `strict` = true: the value must be followed by nothing but whitespace.
  bool ok = Ordered::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (ok) return root;
  if (builder.own_error()) return err(builder.error());
  auto [line, column] = line_column(text, builder.error_position() > 0 ? builder.error_position() - 1 : 0);
  std::string message = builder.error().empty() ? std::string("invalid JSON") : tidy_parser_message(builder.error());
  return err(fmt::format("{} at line {} column {}", message, line, column));
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string dump_compact(const Ordered& value) {
  std::string out;
  dump_into(out, value, -1);
  return out;
}
std::string dump_compact(const Sorted& value) {
  std::string out;
  dump_into(out, value, -1);
  return out;
}
std::string dump_pretty(const Ordered& value) {
  std::string out;
  dump_into(out, value, 2);
  return out;
}
std::string dump_pretty(const Sorted& value) {
  std::string out;
  dump_into(out, value, 2);
  return out;
}

Sorted sorted(const Ordered& value) {
  switch (value.type()) {
    case Ordered::value_t::object: {
      Sorted out = Sorted::object();
      for (const auto& [k, v] : value.items()) out[k] = sorted(v);
      return out;
    }
    case Ordered::value_t::array: {
      Sorted out = Sorted::array();
      for (const auto& v : value) out.push_back(sorted(v));
      return out;
    }
    case Ordered::value_t::string:
      return value.get_ref<const std::string&>();
    case Ordered::value_t::boolean:
      return value.get<bool>();
    case Ordered::value_t::number_integer:
      return value.get<std::int64_t>();
    case Ordered::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Ordered::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

std::size_t depth(const Ordered& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& v : value) deepest = std::max(deepest, depth(v));
  return deepest + 1;
}

std::string describe(const Ordered& value) {
  switch (value.type()) {
    case Ordered::value_t::null: return "null";
    case Ordered::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Ordered::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Ordered::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Ordered::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Ordered::value_t::string: return fmt::format("string {}", value.dump());
    case Ordered::value_t::array: return "sequence";
    case Ordered::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace base::json
