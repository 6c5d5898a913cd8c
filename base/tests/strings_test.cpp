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

// The two ways durations appear in log lines and messages: the GNOME virtual display daemon's
// waits ("did not answer within 60s") and the session's ("Viewer silent for 30s", "no frame in
// 1m0s"). The same duration reads differently in each, and each must stay as it is.
TEST(DurationText, EachStyleAsItsLinesPrintIt) {
  using std::chrono::milliseconds;
  struct Case {
    long long ms;
    const char* secondsOrMilliseconds;
    const char* hoursMinutesSeconds;
  };
  const Case cases[] = {
      {0, "0s", "0ms"},
      {1, "1ms", "1ms"},
      {300, "300ms", "300ms"},
      {999, "999ms", "999ms"},
      {1000, "1s", "1s"},
      {1500, "1500ms", "1.5s"},
      {1050, "1050ms", "1.05s"},
      {1001, "1001ms", "1.001s"},
      {15000, "15s", "15s"},
      {30000, "30s", "30s"},
      {59999, "59999ms", "59.999s"},
      {60000, "60s", "1m0s"},
      {65250, "65250ms", "1m5.25s"},
      {3600000, "3600s", "1h0m0s"},
      {3723000, "3723s", "1h2m3s"},
      {90000000, "90000s", "25h0m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationText(milliseconds(c.ms), DurationStyle::kSecondsOrMilliseconds),
              c.secondsOrMilliseconds)
        << c.ms;
    EXPECT_EQ(DurationText(milliseconds(c.ms), DurationStyle::kHoursMinutesSeconds),
              c.hoursMinutesSeconds)
        << c.ms;
  }
}

}  // namespace
}  // namespace qrc
