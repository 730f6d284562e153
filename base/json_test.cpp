#include "base/json.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace base::json {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonParse, KeepsMemberOrderAndNumberKinds) {
  auto r = parse(R"({"b":1,"a":-2,"c":2.0,"d":1e3,"e":18446744073709551616})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_compact(*r), R"({"b":1,"a":-2,"c":2.0,"d":1000.0,"e":1.8446744073709552e+19})");
  EXPECT_TRUE((*r)["b"].is_number_unsigned());
  EXPECT_TRUE((*r)["a"].is_number_integer());
  EXPECT_TRUE((*r)["c"].is_number_float());
  EXPECT_TRUE((*r)["e"].is_number_float());
}

TEST(JsonParse, Failures) {
  struct Case {
    const char* text;
    const char* contains;
  };
  const Case cases[] = {
      {"", "line 1 column 1"},
      {"[1,]", "line 1 column 4"},
      {"{\"a\":1}\n x", "line 2 column 2"},
      {"{\"a\":1} {}", "line 1 column 9"},
      {"[\"\x01\"]", "control character"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(JsonParse, DuplicateKeys) {
  auto last = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last);
  EXPECT_EQ(dump_compact(*last), R"({"a":3,"b":2})");

  auto rejected = parse(R"({"a":1,"b":{"a":2},"a":3})", {.duplicates = Duplicates::reject});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "duplicate key `a`");

  // Past the small-object threshold the key set takes over.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(big + "\"k99\":0}", {.duplicates = Duplicates::reject}));
  EXPECT_FALSE(parse(big + "\"k7\":0}", {.duplicates = Duplicates::reject}));
  auto replaced = parse(big + "\"k7\":0}");
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["k7"], 0);
  EXPECT_EQ(replaced->size(), 40u);
}

TEST(JsonParse, DepthLimit) {
  EXPECT_TRUE(parse(nested(127), {.max_depth = 127}));
  auto r = parse(nested(128), {.max_depth = 127});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nesting deeper than 127 levels");
  EXPECT_TRUE(parse(nested(5000), {.max_depth = 0}));
  EXPECT_EQ(depth(*parse(nested(9))), 9u);
  EXPECT_EQ(depth(Ordered(3)), 0u);
}

// Long texts (a megabyte or more) are read and written by other paths than
// short ones (room made once for a long member, a string reserved for the
// whole text): the same values and the same bytes as the library's own
// reader and writer, whatever the long and short texts' order and nesting.
TEST(JsonLongText, ReadAndWrittenAsTheLibraryDoes) {
  const std::string big(std::size_t{3} << 20, 'a');
  const std::string quarter(std::size_t{1} << 20, 'b');
  const std::string awkward = [] {
    std::string t;
    while (t.size() < (std::size_t{2} << 20)) t += R"(話者 \"引用\" \\ \n\t \u00e9 \ud83d\ude00 )";
    return t;
  }();
  const std::string cases[] = {
      R"({"transcript":")" + big + R"("})",
      R"({"a":"x","b":1,"c":")" + big + R"(","d":"y","e":")" + quarter + R"(","f":[1,2.5,"z"]})",
      R"({"n":{"inner":")" + quarter + R"("},"m":")" + big + R"(","k":"short","k2":")" + awkward + R"("})",
      R"([")" + big + R"(",{"a":"b"},")" + quarter + R"("])",
      // A long name, and long texts that end in escapes.
      R"({")" + big + R"(\\":")" + quarter + R"(\"\\","s":")" + quarter + R"(\u00e9\ud83d\ude00"})",
      R"({"first":"s","list":[)" + [&] {
        std::string items;
        for (int i = 0; i < 40000; ++i) items += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + R"(","t":"会議"})";
        return items;
      }() + R"(],"last":")" + quarter + R"("})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    ASSERT_GE(text.size(), std::size_t{1} << 20);
    const Ordered expected = Ordered::parse(text);
    for (const bool owned : {false, true}) {
      SCOPED_TRACE(owned ? "parse_owned" : "parse");
      const std::size_t read_before = long_texts_read();
      auto parsed = owned ? parse_owned(text) : parse(text);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_GT(long_texts_read(), read_before) << "no long text was read apart";
      EXPECT_TRUE(*parsed == expected);
      EXPECT_SAME_TEXT(dump_compact(*parsed), expected.dump());
      EXPECT_SAME_TEXT(dump_compact_large(*parsed).view(), expected.dump());
      EXPECT_SAME_TEXT(dump_pretty(*parsed), expected.dump(2));
    }
  }
  // A repeated name in a long text is still refused, or still replaces.
  EXPECT_FALSE(parse(R"({"a":")" + big + R"(","a":"x"})", {.duplicates = Duplicates::reject}));
  EXPECT_FALSE(parse_owned(R"({"a":")" + big + R"(","a":"x"})", {.duplicates = Duplicates::reject}));
  for (auto replaced : {parse(R"({"a":")" + big + R"(","b":"y","a":"x"})"),
                        parse_owned(R"({"a":")" + big + R"(","b":"y","a":"x"})")}) {
    ASSERT_TRUE(replaced);
    EXPECT_EQ(dump_compact(*replaced), R"({"a":"x","b":"y"})");
  }
}

// Every escape inside a long text, alone or packed, at the text's start,
// inside and at its end, is read by the long-text reader (never handed back
// to the library) into exactly the bytes it stands for, whether the text is
// a value or a name, and a text just under the length that makes it long is
// the library's to read.
TEST(JsonLongText, EveryEscapeIsReadByTheLongTextReaderAsWhatItStandsFor) {
  struct Escape {
    const char* written;
    std::string read;
  };
  const Escape escapes[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\b)", "\b"},
      {R"(\f)", "\f"},
      {R"(\n)", "\n"},
      {R"(\r)", "\r"},
      {R"(\t)", "\t"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\u001f)", "\x1f"},
      {R"(\u00e9)", "é"},
      {R"(\u00E9)", "é"},
      {R"(\u8B70)", "議"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD800\uDC00)", "\xF0\x90\x80\x80"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {R"(\ufeff)", "\xEF\xBB\xBF"},
  };
  const std::size_t filler = long_text_bytes;
  const std::string plain(filler, 'a');
  for (const auto& escape : escapes) {
    SCOPED_TRACE(escape.written);
    const std::string written = escape.written;
    // (contents as written, as read)
    std::vector<std::pair<std::string, std::string>> texts = {
        {written + plain, escape.read + plain},
        {plain + written + plain, plain + escape.read + plain},
        {plain + written, plain + escape.read},
        {written + written + plain + written + written, escape.read + escape.read + plain + escape.read + escape.read},
    };
    std::string packed_written, packed_read;
    while (packed_written.size() < filler) {
      packed_written += written;
      packed_read += escape.read;
    }
    texts.emplace_back(packed_written, packed_read);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto& [contents, read] = texts[i];
      SCOPED_TRACE("text " + std::to_string(i));
      for (const bool owned : {false, true}) {
        for (const bool name : {false, true}) {
          SCOPED_TRACE(std::string(owned ? "parse_owned" : "parse") + (name ? ", a name" : ", a value"));
          const std::string text = name ? R"({")" + contents + R"(":1,"k":"v"})" : R"({"k":"v","t":")" + contents + R"("})";
          const std::size_t read_before = long_texts_read();
          auto parsed = owned ? parse_owned(text) : parse(text);
          ASSERT_TRUE(parsed) << parsed.error();
          ASSERT_EQ(long_texts_read(), read_before + 1) << "the long-text reader left it to the library";
          ASSERT_EQ(parsed->size(), 2u);
          if (name) {
            ASSERT_SAME_TEXT(parsed->begin().key(), read);
            EXPECT_EQ((*parsed)["k"], "v");
          } else {
            ASSERT_SAME_TEXT((*parsed)["t"].get_ref<const std::string&>(), read);
          }
        }
      }
    }
  }
  // The length from which a text is read apart counts the text as written.
  for (const std::size_t length : {long_text_bytes - 1, long_text_bytes}) {
    std::string contents(length - 2, 'a');
    contents.insert(length / 2, R"(\r)");
    std::string read = std::string(length - 2, 'a');
    read.insert(length / 2, "\r");
    for (const bool owned : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (owned ? " parse_owned" : " parse"));
      const std::size_t read_before = long_texts_read();
      const std::string text = R"([")" + contents + R"("])";
      auto parsed = owned ? parse_owned(text) : parse(text);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(long_texts_read() - read_before, length < long_text_bytes ? 0u : 1u);
      ASSERT_SAME_TEXT((*parsed)[0].get_ref<const std::string&>(), read);
    }
  }
}

// How the library itself refuses `text`: its message, without the
// exception's own prefix, and the place as the reader says it; an empty
// message when the library reads it.
struct LibraryRefusal {
  std::string message;
  std::string place;
};
LibraryRefusal library_refusal(const std::string& text) {
  LibraryRefusal out;
  try {
    [[maybe_unused]] const Ordered read = Ordered::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    const std::string what = e.what();
    out.message = what.substr(what.find(": ") + 2);
    const auto [line, column] = line_column(text, e.byte - 1);
    out.place = " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return out;
}

// What the library refuses inside a long text, at its start, inside or at
// its end, is refused with the library's own message and place.
TEST(JsonLongText, ABadEscapeAnywhereInALongTextIsRefusedAsTheLibraryRefusesIt) {
  const std::string plain(long_text_bytes, 'a');
  const char* bad[] = {
      R"(\q)",                                        // no such escape
      R"(\')", R"(\U00e9)", R"(\x41)", R"(\u12x)", R"(\u12g4)",  // nor these
      R"(\udc00)",                                    // a low surrogate alone
      R"(\ud800)", R"(\ud800x)", R"(\ud800\u0041)", R"(\ud800\ud800)", R"(\ud800\n)",  // a high one not followed by a low one
  };
  for (const char* escape : bad) {
    const std::string written = escape;
    for (const auto& contents : {written + plain, plain + written + plain, plain + written}) {
      const std::string text = R"({"t":")" + contents + R"("})";
      SCOPED_TRACE(std::string(escape) + " at " + std::to_string(contents.find(escape)));
      const auto [message, place] = library_refusal(text);
      ASSERT_FALSE(message.empty()) << "the library read it";
      for (auto parsed : {parse(text), parse_owned(text)}) {
        ASSERT_FALSE(parsed);
        EXPECT_SAME_TEXT(parsed.error(), message + place);
      }
    }
  }
}

// A long text the library refuses, or a fault elsewhere in a text that holds
// one, is refused with the library's own message and place in the whole text.
TEST(JsonLongText, RefusedAsTheLibraryRefuses) {
  const std::string big(std::size_t{1} << 20, 'a');
  const std::string short_fault = "\x01";  // a control character in a short text
  const std::string cases[] = {
      R"({"a":")" + big + "\x01" + R"("})",
      R"({"a":")" + big + R"(\q"})",
      R"({"a":")" + big + R"(\udc00"})",
      R"({"a":")" + big + R"(\ud800x"})",
      R"({"a":")" + big + R"(\u12"})",
      R"({"a":")" + big + "\xff" + R"("})",
      R"({"a":")" + big + "\xed\xa0\x80" + R"("})",
      R"({"a":")" + big,
      R"({"a":")" + big + R"(\"})",
      R"({"a":")" + big + R"(",})",
      R"({"a":")" + big + R"(","b":")" + short_fault + R"("})",
      R"({"a":")" + big + R"(","b":tru})",
      R"([")" + big + R"("] [])",
      // The long value gone before the fault (replaced by a later one).
      R"({"a":")" + big + R"(","a":"x",})",
      // A fault on a later line, and one after a long text on its line.
      "{\"a\":\"" + big + "\",\n \"b\": x}",
      "[1,\n \"" + big + "\", \"" + big + "\", tru]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(text.size() > 24 ? text.size() - 24 : 0));
    const auto [message, place] = library_refusal(text);
    ASSERT_FALSE(message.empty()) << "the library read it";
    auto parsed = parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_SAME_TEXT(parsed.error(), message + place);
    // Taking the text, the one thing that may differ is the text quoted as
    // last read, without the long text already read in place.
    auto owned = parse_owned(text);
    ASSERT_FALSE(owned);
    const auto last_read = message.find("; last read: ");
    if (last_read == std::string::npos) {
      EXPECT_SAME_TEXT(owned.error(), message + place);
    } else {
      EXPECT_SAME_TEXT(owned.error().substr(0, last_read), message.substr(0, last_read));
      EXPECT_TRUE(owned.error().ends_with(place)) << owned.error().substr(0, 200);
    }
  }
}

TEST(JsonWrite, EscapingAndLayout) {
  Ordered v = Ordered::object();
  v["z"] = std::string("\"\\/\b\t\n\f\r\x01\x1f議");
  v["a"] = Ordered::array();
  v["o"] = Ordered::object();
  v["l"] = {1, -2, true};
  EXPECT_EQ(dump_compact(v), R"({"z":"\"\\/\b\t\n\f\r\u0001\u001f議","a":[],"o":{},"l":[1,-2,true]})");
  EXPECT_EQ(dump_compact_large(v).view(), dump_compact(v));
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"z\": \"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f議\",\n  \"a\": [],\n  \"o\": {},\n  \"l\": [\n"
            "    1,\n    -2,\n    true\n  ]\n}");
  EXPECT_EQ(dump_compact(sorted(v)), R"({"a":[],"l":[1,-2,true],"o":{},"z":"\"\\/\b\t\n\f\r\u0001\u001f議"})");
}

TEST(JsonWrite, SortedIsByteOrder) {
  auto v = parse(R"({"b":{"y":1,"x":2},"B":0,"é":1,"a":[{"d":1,"c":2}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(sorted(*v)), R"({"B":0,"a":[{"c":2,"d":1}],"b":{"x":2,"y":1},"é":1})");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  Ordered v = std::string("a\xff" "b");
  EXPECT_EQ(dump_compact(v), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace base::json
