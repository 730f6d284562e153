#include "base/json.hpp"

#include <gtest/gtest.h>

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
    for (auto parsed : {parse(text), parse_owned(text)}) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_TRUE(*parsed == expected);
      EXPECT_EQ(dump_compact(*parsed), expected.dump());
      EXPECT_EQ(dump_compact_large(*parsed).view(), expected.dump());
      EXPECT_EQ(dump_pretty(*parsed), expected.dump(2));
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
    std::string message;
    std::size_t byte = 0;
    try {
      [[maybe_unused]] const Ordered read = Ordered::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      const std::string what = e.what();
      message = what.substr(what.find(": ") + 2);
      byte = e.byte;
    }
    ASSERT_FALSE(message.empty()) << "the library read it";
    const auto [line, column] = line_column(text, byte - 1);
    const std::string place = " at line " + std::to_string(line) + " column " + std::to_string(column);
    auto parsed = parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), message + place);
    // Taking the text, the one thing that may differ is the text quoted as
    // last read, without the long text already read in place.
    auto owned = parse_owned(text);
    ASSERT_FALSE(owned);
    const auto last_read = message.find("; last read: ");
    if (last_read == std::string::npos) {
      EXPECT_EQ(owned.error(), message + place);
    } else {
      EXPECT_EQ(owned.error().substr(0, last_read), message.substr(0, last_read));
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
