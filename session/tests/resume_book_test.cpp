/*
 * Checks that a session's end callback runs only for the right pair of credential and token.
 * `Open` files the callback and gives back a token with an entry; `End` runs the callback and uses
 * the token up.
 */
#include "session/internal/resume_book.h"

#include <gtest/gtest.h>

#include <string>

namespace qrc {
namespace {

TEST(ResumeBook, ATokenEndsItsSessionOnceAndOnlyForItsCredential) {
  ResumeBook book;
  int ended = 0;
  // `opened` also holds the entry, which keeps the session listed, so it must outlive the `End`
  // calls.
  auto opened = book.Open("token:a", [&] { ++ended; });
  ASSERT_TRUE(opened);
  const std::string token = opened->token;
  ASSERT_TRUE(ResumeBook::WellFormed(token)) << token;

  std::string nearMiss = token;
  nearMiss.back() = nearMiss.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* why;
    std::string credential, token;
  };
  // Most bad tokens keep the right length, so that only their content can refuse them; "\xc3\xa9"
  // is two bytes and replaces two characters.
  const Case refused[] = {
      {"another credential", "token:b", token},
      {"a ticket", "ticket:a", token},
      {"one character off", "token:a", nearMiss},
      {"empty", "token:a", ""},
      {"short", "token:a", token.substr(1)},
      {"long", "token:a", token + "A"},
      {"outside the alphabet", "token:a", token.substr(1) + "+"},
      {"a control character", "token:a", token.substr(1) + "\n"},
      {"a NUL", "token:a", token.substr(1) + std::string(1, '\0')},
      {"not ASCII", "token:a", token.substr(2) + "\xc3\xa9"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(book.End(c.credential, c.token)) << c.why;
  }
  EXPECT_EQ(ended, 0);

  EXPECT_TRUE(book.End("token:a", token));
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(book.End("token:a", token)) << "a token is used once";
  EXPECT_EQ(ended, 1);
}

TEST(ResumeBook, ASessionThatEndedIsNamedByNothing) {
  ResumeBook book;
  int ended = 0;
  auto first = book.Open("token:a", [&] { ++ended; });
  // Adding 10 here and 1 above shows which callback ran: 11 would mean both.
  auto second = book.Open("token:a", [&] { ended += 10; });
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->token, second->token);
  const std::string token = first->token;
  first->entry = ResumeBook::Entry();  // the first session ends by itself
  EXPECT_FALSE(book.End("token:a", token));
  EXPECT_TRUE(book.End("token:a", second->token));
  EXPECT_EQ(ended, 10);
}

}  // namespace
}  // namespace qrc
