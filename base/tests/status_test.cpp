#include "base/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace qrc {
namespace {

// Neither type may read as a truth value: that is the mix-up they exist to end.
static_assert(!std::is_convertible_v<Status, bool>);
static_assert(!std::is_constructible_v<bool, Status>);
static_assert(!std::is_constructible_v<bool, Result<int>>);
static_assert(std::is_nothrow_move_constructible_v<Status>);
static_assert(std::is_nothrow_move_constructible_v<Result<std::string>>);

TEST(Status, OkAndErrorsKeepTheirTextVerbatim) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().message(), "");
  const struct {
    std::string text;
  } cases[] = {{"listen tcp :1: bind: address already in use"}, {""}, {std::string("a\0b", 3)}};
  for (const auto& c : cases) {
    const Status s = Status::Error(c.text);
    EXPECT_FALSE(s.ok());  // an empty text is still a failure
    EXPECT_EQ(s.message(), c.text);
  }
}

TEST(Result, HoldsAValueOrTheFailure) {
  Result<std::unique_ptr<int>> good = std::make_unique<int>(7);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.error().ok());
  EXPECT_EQ(*good.value(), 7);
  std::unique_ptr<int> taken = std::move(good).value();  // move-only values move out
  EXPECT_EQ(*taken, 7);

  Result<std::string> bad = Status::Error("no such host");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "no such host");
  EXPECT_EQ(std::move(bad).error().message(), "no such host");

  // A string value is a value, not a failure's text.
  Result<std::string> text = std::string("body");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "body");
  EXPECT_EQ(text.message(), "");
}

}  // namespace
}  // namespace qrc
