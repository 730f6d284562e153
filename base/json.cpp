#include "base/json.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace base::json {
namespace {

// The parser reads a token a character at a time into two buffers (its
// value, and the token as written for messages), each grown by doubling: a
// transcript of megabytes sent as one member was copied a dozen times over,
// and past glibc's mapping threshold each copy is mapped and faulted in anew
// (base/runtime.cpp). A text token of long_text_bytes or more is read here
// instead, once, straight into the string that keeps it, and the parser reads
// the rest.
//
// Texts read so (long_texts_read): one relaxed addition per value that holds
// any, beside reading at least 64 KiB.
std::atomic<std::size_t> long_texts_read_apart{0};

std::optional<char32_t> hex4(std::string_view raw, std::size_t at) {
  if (at + 4 > raw.size()) return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = raw[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    unit = unit << 4 | static_cast<char32_t>(digit);
  }
  return unit;
}

// Reads a text token's contents (what is between its quotes) as the parser
// reads them, handing the text to `put` piece by piece; false where the
// parser refuses them (a control character, an unknown escape, a lone
// surrogate, ill-formed UTF-8), so that it says why. The text is never
// longer than its token, so it may be written where the token was.
template <class Put>
bool unescape(std::string_view raw, Put&& put) {
  if (!utf8::is_valid(raw)) return false;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t run = at;
    for (; run < raw.size() && raw[run] != '\\'; ++run) {
      // (A bare quote cannot be inside a token: one here was read wrong.)
      if (static_cast<unsigned char>(raw[run]) < 0x20 || raw[run] == '"') return false;
    }
    put(raw.data() + at, run - at);
    if (run == raw.size()) break;
    if (run + 1 == raw.size()) return false;
    at = run + 2;
    char one;
    switch (raw[run + 1]) {
      case '"': one = '"'; break;
      case '\\': one = '\\'; break;
      case '/': one = '/'; break;
      case 'b': one = '\b'; break;
      case 'f': one = '\f'; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u': {
        auto unit = hex4(raw, at);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        at += 4;
        char32_t scalar = *unit;
        if (scalar >= 0xD800 && scalar <= 0xDBFF) {
          if (raw.substr(at, 2) != "\\u") return false;
          auto low = hex4(raw, at + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          at += 6;
          scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
        }
        std::string bytes;
        utf8::append(bytes, scalar);
        put(bytes.data(), bytes.size());
        continue;
      }
      default: return false;
    }
    put(&one, 1);
  }
  return true;
}

// `text` with the contents of its long text tokens taken out, and those
// texts read. Nothing when it has none, or one the parser would refuse.
// Where the text's own string may be taken (`in_place`), its longest token
// is only checked here, and read where it is when the parser comes to it.
struct Split {
  struct Place {
    std::size_t token;  // how many names and texts come before it
    std::size_t begin, end;  // its contents in the text
    std::size_t rest_at;  // where they were in the rest
  };
  std::string rest;
  std::vector<Place> places;
  std::vector<std::string> texts;  // by place; the one read in place is empty
  std::size_t in_place = std::string_view::npos;  // an index into places
};
std::optional<Split> split_long_texts(std::string_view text, bool in_place) {
  if (text.size() < long_text_bytes) return std::nullopt;
  Split split;
  std::size_t token = 0, at = 0, removed = 0;
  // Outside a text token a quote always opens one; inside, the first quote
  // after an even run of backslashes closes it.
  while ((at = text.find('"', at)) != std::string_view::npos) {
    const std::size_t begin = at + 1;
    std::size_t end = begin;
    for (;; ++end) {
      end = text.find('"', end);
      if (end == std::string_view::npos) return std::nullopt;  // left open: the parser says so
      std::size_t escapes = 0;
      while (end - escapes > begin && text[end - escapes - 1] == '\\') ++escapes;
      if (escapes % 2 == 0) break;
    }
    if (end - begin >= long_text_bytes) {
      split.places.push_back({token, begin, end, begin - removed});
      removed += end - begin;
    }
    ++token;
    at = end + 1;
  }
  if (split.places.empty()) return std::nullopt;
  const auto raw = [&](const Split::Place& p) { return text.substr(p.begin, p.end - p.begin); };
  if (in_place) {
    const auto longest = std::max_element(split.places.begin(), split.places.end(),
                                          [](const auto& a, const auto& b) { return a.end - a.begin < b.end - b.begin; });
    split.in_place = static_cast<std::size_t>(longest - split.places.begin());
    if (!unescape(raw(*longest), [](const char*, std::size_t) {})) return std::nullopt;
  }
  split.texts.resize(split.places.size());
  split.rest.reserve(text.size() - removed);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < split.places.size(); ++i) {
    const Split::Place& p = split.places[i];
    split.rest.append(text.substr(copied, p.begin - copied));
    copied = p.end;
    if (i == split.in_place) continue;
    std::string& read = split.texts[i];
    read.reserve(p.end - p.begin);
    if (!unescape(raw(p), [&](const char* bytes, std::size_t n) { read.append(bytes, n); })) return std::nullopt;
  }
  split.rest.append(text.substr(copied));
  return split;
}

// How much of the whole text was taken out of the rest up to its `offset`.
std::size_t removed_before(const Split& split, std::size_t offset) {
  std::size_t removed = 0;
  for (const auto& p : split.places) {
    if (p.rest_at > offset) break;
    removed += p.end - p.begin;
  }
  return removed;
}

// Reads the token at [begin, end) of `text` where it is, leaving `text` its
// text alone (checked before: it cannot fail).
void read_in_place(std::string& text, std::size_t begin, std::size_t end) {
  char* out = text.data() + begin;
  unescape(std::string_view(text).substr(begin, end - begin), [&](const char* bytes, std::size_t n) {
    std::memmove(out, bytes, n);
    out += n;
  });
  text.resize(static_cast<std::size_t>(out - text.data()));
  text.erase(0, begin);
}

// Builds an ordered DOM from SAX events while enforcing the options. nlohmann's
// own DOM builder cannot see repeated keys (it overwrites) and has no depth
// limit, so this mirrors it with both checks.
class StrictBuilder : public nlohmann::json_sax<Ordered> {
 public:
  StrictBuilder(Ordered& root, const ReadOptions& options) : root_(root), options_(options) {}
  // Texts read apart from the parser (`split`); `own`, where given, is the
  // whole text, whose longest token is read in place when the parser comes
  // to it.
  StrictBuilder(Ordered& root, const ReadOptions& options, Split& split, std::string* own)
      : root_(root), options_(options), split_(&split), own_(own) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(next_text(v, false))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Ordered::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Ordered::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& token) override {
    string_t& k = next_text(token, true);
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
    members.emplace_back(std::move(k), nullptr);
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
  // Whether the whole text has been spent on its longest token.
  bool spent_text() const { return read_in_place_; }
  std::size_t error_position() const { return position_; }
  bool own_error() const { return own_error_; }

 private:
  struct Level {
    Ordered* value;
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  // The text of the next name or text token: the parser's own, or the one
  // read apart in its place.
  string_t& next_text(string_t& token, bool name) {
    const std::size_t at = tokens_++;
    if (!split_ || next_long_ == split_->places.size() || split_->places[next_long_].token != at) return token;
    const std::size_t i = next_long_++;
    string_t& text = split_->texts[i];
    if (i != split_->in_place) return text;
    const Split::Place& p = split_->places[i];
    if (name) {
      // (A name's text is copied into its member anyway.)
      unescape(std::string_view(*own_).substr(p.begin, p.end - p.begin),
               [&](const char* bytes, std::size_t n) { text.append(bytes, n); });
    } else {
      read_in_place(*own_, p.begin, p.end);
      text = std::move(*own_);
      read_in_place_ = true;
    }
    return text;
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
  Split* split_ = nullptr;
  std::string* own_ = nullptr;
  std::size_t next_long_ = 0;
  std::size_t tokens_ = 0;  // names and texts seen so far
  bool read_in_place_ = false;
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

// The writer's output, straight into a large text.
class LargeTextOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit LargeTextOutput(LargeText& out) : out_(out) {}
  void write_character(char c) override { out_.append(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t length) override { out_.append(std::string_view(s, length)); }

 private:
  LargeText& out_;
};

nlohmann::detail::output_adapter_t<char> output_to(std::string& out) {
  return nlohmann::detail::output_adapter<char, std::string>(out);
}
nlohmann::detail::output_adapter_t<char> output_to(LargeText& out) { return std::make_shared<LargeTextOutput>(out); }

// Written straight into room for about all of it: a long text written into
// a string that grows would be copied at every doubling, and each of those
// copies past glibc's mapping threshold is memory mapped and faulted in anew
// (base/runtime.cpp). Room that is reserved and not written is never touched.
template <class Out, class V>
void dump_into(Out& out, const V& value, int indent) {
  const std::size_t estimate = written_size(value, indent, 0);
  out.reserve(estimate + estimate / 8);
  nlohmann::detail::serializer<V> writer(output_to(out), ' ', nlohmann::detail::error_handler_t::replace);
  if (indent >= 0)
    writer.dump(value, true, false, static_cast<unsigned int>(indent));
  else
    writer.dump(value, false, false, 0);
}

// The parser's message for `text`, with its place.
Result<Ordered> parse_whole(std::string_view text, const ReadOptions& options) {
  Ordered root;
  StrictBuilder builder(root, options);
  // `strict` = true: the value must be followed by nothing but whitespace.
  bool ok = Ordered::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (ok) return root;
  if (builder.own_error()) return err(builder.error());
  auto [line, column] = line_column(text, builder.error_position() > 0 ? builder.error_position() - 1 : 0);
  std::string message = builder.error().empty() ? std::string("invalid JSON") : tidy_parser_message(builder.error());
  return err(fmt::format("{} at line {} column {}", message, line, column));
}

// Where the text has long text tokens the parser reads the rest. What it
// refuses there is said of the whole text, `whole`, where that is whole
// still; else with the parser's words for the rest and the place in the
// whole text (a text token holds no line break, so only a column moves):
// the text it quotes as last read then leaves the long one out.
Result<Ordered> parse_long(std::string_view whole, Split& split, std::string* own, const ReadOptions& options) {
  Ordered root;
  StrictBuilder builder(root, options, split, own);
  if (Ordered::sax_parse(split.rest, &builder, nlohmann::detail::input_format_t::json, true)) {
    long_texts_read_apart.fetch_add(split.places.size(), std::memory_order_relaxed);
    return root;
  }
  if (builder.own_error()) return err(builder.error());
  if (!builder.spent_text()) return parse_whole(whole, options);
  const std::size_t offset = builder.error_position() > 0 ? builder.error_position() - 1 : 0;
  auto [line, column] = line_column(split.rest, offset);
  column += removed_before(split, offset) - removed_before(split, offset - (column - 1));
  std::string message = builder.error().empty() ? std::string("invalid JSON") : tidy_parser_message(builder.error());
  return err(fmt::format("{} at line {} column {}", message, line, column));
}

}  // namespace

Result<Ordered> parse(std::string_view text, const ReadOptions& options) {
  if (auto split = split_long_texts(text, false)) return parse_long(text, *split, nullptr, options);
  return parse_whole(text, options);
}

Result<Ordered> parse_owned(std::string text, const ReadOptions& options) {
  if (auto split = split_long_texts(text, true)) {
    const std::string_view whole = text;
    return parse_long(whole, *split, &text, options);
  }
  return parse_whole(text, options);
}

std::size_t long_texts_read() { return long_texts_read_apart.load(std::memory_order_relaxed); }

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
LargeText dump_compact_large(const Ordered& value) {
  LargeText out;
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
