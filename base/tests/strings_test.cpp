#include "base/strings.h"

#include <gtest/gtest.h>

namespace qrc {
namespace {

TEST(TrimSpace, AsciiAndUnicodeSpacesBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {"token\n", "token"},
      {"\v\f token \r\n", "token"},
      {"\xC2\xA0nbsp\xE2\x80\x83", "nbsp"},      // U+00A0 ... U+2003
      {"\xE3\x80\x80ideo\xE2\x80\xA8", "ideo"},  // U+3000 ... U+2028
      {"in ner", "in ner"},
      {"\xC3\xA9", "\xC3\xA9"},  // é is not a space
      {"x\xA0", "x\xA0"},        // a stray continuation byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(AsciiCase, FoldsOnlyAscii) {
  EXPECT_EQ(AsciiLower("BeArEr \xC3\x89"), "bearer \xC3\x89");
  EXPECT_TRUE(EqualFoldAscii("Cross-Site", "cross-site"));
  EXPECT_FALSE(EqualFoldAscii("cross-site ", "cross-site"));
  EXPECT_TRUE(StartsWithFoldAscii("BEARER abc", "bearer "));
  EXPECT_FALSE(StartsWithFoldAscii("Bear", "bearer "));
}

TEST(Quote, EscapesLikeAGoLiteral) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote(":0"), "\":0\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(Quote("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \\xff\"");
  EXPECT_EQ(Quote("\xC2\x85"), "\"\\u0085\"");
}

}  // namespace
}  // namespace qrc
