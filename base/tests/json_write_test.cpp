#include "base/json_write.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qrc {
namespace {

using nlohmann::json;

TEST(EncodeJSON, Table) {
  struct Case {
    json in;
    std::string want;
  } cases[] = {
      {json::object({{"ok", false}, {"error", "x"}, {"B", 1}, {"a", nullptr}}),
       R"({"B":1,"a":null,"error":"x","ok":false})"},
      {json("<script>&</script>"), R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {json("line\xE2\x80\xA8para\xE2\x80\xA9"), R"("line\u2028para\u2029")"},
      {json("q\"b\\n\n\r\t\b\f\x01\x1f"), R"("q\"b\\n\n\r\t\b\f\u0001\u001f")"},
      {json("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {json(std::string("bad\xFFutf\xC0\xAF")), R"("bad\ufffdutf\ufffd\ufffd")"},
      {json("\xED\xA0\x80"), R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {json(1.0), "1"},
      {json(-0.5), "-0.5"},
      {json(1e21), "1e+21"},
      {json(1e20), "100000000000000000000"},
      {json(1e-7), "1e-7"},
      {json(0.000001), "0.000001"},
      {json(-9223372036854775807LL - 1), "-9223372036854775808"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json::array({1, "a", json::object()}), R"([1,"a",{}])"},
  };
  for (const auto& c : cases) {
    auto got = EncodeJSON(c.in);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EncodeJSON, KeysInUnsignedByteOrder) {
  json v = {{"\xC3\xA9", 1}, {"z", 2}, {"Z", 3}, {"_", 4}};
  EXPECT_EQ(*EncodeJSON(v), "{\"Z\":3,\"_\":4,\"z\":2,\"\xC3\xA9\":1}");
}

// A record encoded in its own order goes into a message verbatim; other binary values never do.
TEST(EncodeJSON, RawValuesAreWrittenVerbatimOtherBinariesRefused) {
  EXPECT_EQ(*EncodeJSON({{"z", RawJSON(R"({"b":1,"a":2})")}, {"m", {1, RawJSON("true")}}}),
            R"({"m":[1,true],"z":{"b":1,"a":2}})");
  EXPECT_EQ(EncodeJSON({{"x", nlohmann::json::binary({1, 2})}}), std::nullopt);
  EXPECT_EQ(EncodeJSON(nlohmann::json::binary({'1'}, 7)), std::nullopt);
}

TEST(EncodeJSON, RefusesNonFiniteAndDeepValues) {
  EXPECT_FALSE(EncodeJSON(json(std::nan(""))).has_value());
  EXPECT_FALSE(EncodeJSON(json::object({{"a", INFINITY}})).has_value());
  json deep = 1;
  for (int i = 0; i < kMaxJSONDepth + 2; ++i) deep = json::array({deep});
  EXPECT_FALSE(EncodeJSON(deep).has_value());
}

TEST(EncodeJSONIndent, TwoSpaces) {
  const json v = {{"b", json::array({1, "x"})},
                  {"a", json::object()},
                  {"c", json::array()},
                  {"d", {{"e", true}}}};
  EXPECT_EQ(*EncodeJSONIndent(v, "  "),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": [],\n"
            "  \"d\": {\n    \"e\": true\n  }\n}");
}

TEST(ParseJSON, BoundsDepthAndRejectsGarbage) {
  EXPECT_TRUE(ParseJSON(R"({"a":[1,2]})").has_value());
  EXPECT_FALSE(ParseJSON("{").has_value());
  EXPECT_FALSE(ParseJSON("").has_value());
  EXPECT_FALSE(ParseJSON(std::string(100000, '[') + std::string(100000, ']')).has_value());
}

// `n` arrays around `inner`: the value `inner` sits at depth n.
std::string nestedArrays(int n, std::string_view inner) {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// `n` objects around `inner`, each holding the next under key "k".
std::string nestedObjects(int n, std::string_view inner) {
  std::string s;
  for (int i = 0; i < n; ++i) s += R"({"k":)";
  s += inner;
  s.append(n, '}');
  return s;
}

TEST(ParseJSON, DepthEdgeMatchesTheEncoder) {
  // A value inside more than kMaxJSONDepth containers is refused, on the way in as on the way
  // out: whatever parses can be written back.
  const int d = kMaxJSONDepth;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nestedArrays(d, "1"), true},
      {nestedArrays(d + 1, ""), true},  // the innermost empty array sits at depth d
      {nestedArrays(d + 1, "1"), false},
      {nestedArrays(d + 2, ""), false},
      {nestedObjects(d, "1"), true},
      {nestedObjects(d, "{}"), true},
      {nestedObjects(d + 1, "1"), false},
      {nestedObjects(d, "[[]]"), false},
      {"[" + nestedArrays(d, "1") + "," + nestedArrays(d, "1") + "]", false},
      {"[" + nestedArrays(d - 1, "1") + "," + nestedArrays(d - 1, "1") + "]", true},
  };
  for (const auto& c : cases) {
    const auto v = ParseJSON(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_TRUE(EncodeJSON(*v).has_value()) << c.text;
    }
  }
}

TEST(ParseJSON, RefusesMalformedInput) {
  const std::string cases[] = {
      "",
      " ",
      "{",
      "}",
      "[1,]",
      R"({"a"})",
      R"({"a":})",
      R"({"a" 1})",
      R"({1:2})",
      "[1 2]",
      "01",
      "1.",
      "-",
      "+1",
      "nul",
      "tru",
      "NaN",
      "1e999",
      R"("abc)",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\ud800\"",
      "\"\xff\"",
      "{} {}",
      "[]]",
      "/*c*/1",
      "[1] x",
      "\"\\u12\"",
      std::string("1\0", 2),
      std::string("{}\0{\"a\":1}", 10),  // the parser alone stops at a NUL byte
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseJSON(c).has_value()) << c;
}

TEST(ParseJSON, KeepsValuesAndTypes) {
  const auto v = ParseJSON(
      R"( {"a":[1,-2,18446744073709551615,1.5,"x\u00e9",true,null,{}],"b":{"c":[]},"a2":0,"b":7} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*EncodeJSON(*v),
            "{\"a\":[1,-2,18446744073709551615,1.5,\"x\xC3\xA9\",true,null,{}],\"a2\":0,\"b\":7}");
  EXPECT_TRUE((*v)["a"][1].is_number_integer());
  EXPECT_TRUE((*v)["a"][2].is_number_unsigned());
  EXPECT_TRUE((*v)["a"][3].is_number_float());
  EXPECT_EQ(ParseJSON("\"s\"")->get<std::string>(), "s");
  EXPECT_EQ(*ParseJSON("[[[]],[{}]]"),
            json::array({json::array({json::array()}), json::array({json::object()})}));
}

TEST(ParseJSON, LargeDocumentsParseInLinearTime) {
  // A 1 MiB array of empty objects took about 35 s when every closed object rescanned its
  // parent (8 MiB about half an hour); now each takes a fraction of a second.
  auto emptyObjects = [](std::size_t bytes) {
    std::string text = "[";
    while (text.size() < bytes) text += "{},";
    text.back() = ']';
    return text;
  };
  const std::string list = emptyObjects(1 << 20);
  const std::size_t n = (list.size() - 1) / 3;
  const auto v = ParseJSON(list);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), n);
  EXPECT_EQ((*v)[n - 1], json::object());

  // A message of 8 MiB: the same list after a long string (a long list of objects this size
  // would only measure the allocator).
  const std::string message =
      R"({"pad":")" + std::string((7 << 20) - 16, 'p') + R"(","list":)" + list + "}";
  const auto m = ParseJSON(message);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["list"].size(), n);

  std::string objects = "{";
  for (int i = 0; i < 50000; ++i) objects += "\"k" + std::to_string(i) + "\":{\"v\":[]},";
  objects.back() = '}';
  const auto o = ParseJSON(objects);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->size(), 50000u);
}

TEST(ParseJSON, VeryDeepNestingIsRefusedWithoutRecursion) {
  for (const char* open : {"[", "{\"k\":"}) {
    std::string text;
    for (int i = 0; i < 1000000; ++i) text += open;
    EXPECT_FALSE(ParseJSON(text).has_value()) << open;
  }
}

}  // namespace
}  // namespace qrc
