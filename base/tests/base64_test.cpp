#include "base/base64.h"

#include <gtest/gtest.h>

namespace qrc {
namespace {

using A = Base64Alphabet;

TEST(Base64, Rfc4648VectorsAllForms) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, padded] : vectors) {
    std::string raw = padded;
    raw.erase(raw.find_last_not_of('=') + 1);
    for (A a : {A::kStandard, A::kURL}) {
      EXPECT_EQ(Base64Encode(plain, a, true), padded);
      EXPECT_EQ(Base64Encode(plain, a, false), raw);
      EXPECT_EQ(Base64Decode(padded, a, true), plain);
      EXPECT_EQ(Base64Decode(raw, a, false), plain);
    }
  }
}

TEST(Base64, AlphabetsDiffer) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes, A::kStandard, false), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, A::kURL, false), "-_-_");
  EXPECT_EQ(Base64Decode("-_-_", A::kURL, false), bytes);
  EXPECT_EQ(Base64Decode("+/+/", A::kStandard, false), bytes);
}

TEST(Base64, StrictRefusals) {
  struct Case {
    const char* text;
    A alphabet;
    bool pad;
  } cases[] = {
      {"+/+/", A::kURL, false},      // standard characters in URL form
      {"-_-_", A::kStandard, true},  // and the other way round
      {"Zg==", A::kURL, false},      // padding where none is allowed
      {"Zg", A::kURL, true},         // missing padding where it is required
      {"Z", A::kURL, false},         // no encoding has this length
      {"Zm9v\n", A::kURL, false},    // no white space
      {"Zg=a", A::kStandard, true}, {"Z===", A::kStandard, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text, c.alphabet, c.pad), std::nullopt) << c.text;
  }
}

}  // namespace
}  // namespace qrc
