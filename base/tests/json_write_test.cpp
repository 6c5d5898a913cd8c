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

TEST(EncodeJSON, RefusesNonFiniteAndDeepValues) {
  EXPECT_FALSE(EncodeJSON(json(std::nan(""))).has_value());
  EXPECT_FALSE(EncodeJSON(json::object({{"a", INFINITY}})).has_value());
  json deep = 1;
  for (int i = 0; i < kMaxJSONDepth + 2; ++i) deep = json::array({deep});
  EXPECT_FALSE(EncodeJSON(deep).has_value());
}

TEST(EncodeJSONIndent, TwoSpaces) {
  const json v = {{"b", json::array({1, "x"})}, {"a", json::object()}, {"c", json::array()},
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

}  // namespace
}  // namespace qrc
