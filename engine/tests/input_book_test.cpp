// The book of what remote sources hold: the secure-attention rule over every source, the
// bound on what one source may hold, and the release at a source's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/input/input_book.h"
#include "engine/input/key_tables.h"
#include "engine/input/secure_attention.h"

namespace qrc {
namespace {

// A source whose releases are recorded.
struct Recorded {
  std::vector<std::string> released;
  InputBook::Releaser releaser() {
    return {[this](int b) { released.push_back("button " + std::to_string(b)); },
            [this](const HeldKey& k) { released.push_back("key " + k.name); }};
  }
};

HeldKey named(const std::string& name) {
  return {keyIdForName(name), 0, 0, name, {name}};
}

using V = InputBook::Verdict;

TEST(InputBook, SecureAttentionIsJudgedOverEverySource) {
  InputBook book;
  Recorded ra, rb;
  auto a = book.Open(ra.releaser());
  auto b = book.Open(rb.releaser());
  EXPECT_EQ(a->PressKey(named("Control_L"), false), V::kInject);
  EXPECT_EQ(a->PressKey(named("Alt_L"), false), V::kInject);
  // Another source completes it: refused, unless it has the right.
  EXPECT_EQ(b->PressKey(named("Delete"), false), V::kRefused);
  EXPECT_EQ(b->ReleaseKey(named("Delete"), false), V::kRefused);
  EXPECT_EQ(b->PressKey(named("KP_Delete"), false), V::kRefused);
  EXPECT_TRUE(book.WouldBeSecureAttention({"Delete"}));
  EXPECT_EQ(b->PressKey(named("Delete"), true), V::kInject);
  // Released: the rule sees a's keys no more, b's Delete still.
  a->End();
  EXPECT_EQ(ra.released.size(), 2u);
  EXPECT_FALSE(book.WouldBeSecureAttention({"Control_R"}));
  EXPECT_TRUE(book.WouldBeSecureAttention({"Control_R", "Alt_R"}));
}

TEST(InputBook, AKeyHeldUnderOneNameStaysUntilItsOwnRelease) {
  InputBook book;
  Recorded r;
  auto s = book.Open(r.releaser());
  // One key, two spellings: one record.
  EXPECT_EQ(keyIdForName("ctrl"), keyIdForName("Control_L"));
  EXPECT_EQ(keyIdForName("A"), keyIdForName("a"));
  EXPECT_EQ(keyIdForName("no such\nkey"), "");
  EXPECT_EQ(s->PressKey(named("Control_L"), false), V::kInject);
  EXPECT_EQ(s->PressKey(named("ctrl"), false), V::kInject);
  EXPECT_EQ(s->Counts().first, 1u);
  // A release of another key forgets nothing.
  s->KeyReleased(keyIdForName("b"));
  EXPECT_EQ(s->Counts().first, 1u);
  EXPECT_TRUE(book.WouldBeSecureAttention({"Alt_L", "Delete"}));
  // A key the source holds may always be let go, whatever else is held.
  auto other = book.Open({});
  EXPECT_EQ(other->PressKey(named("Alt_L"), true), V::kInject);
  EXPECT_EQ(other->PressKey(named("Delete"), true), V::kInject);
  EXPECT_EQ(s->ReleaseKey(named("Control_L"), false), V::kInject);
  s->KeyReleased(keyIdForName("Control_L"));
  EXPECT_EQ(s->Counts().first, 0u);
}

TEST(InputBook, APressThatCannotBeBookedIsRefused) {
  InputBook book;
  Recorded r;
  auto s = book.Open(r.releaser());
  for (std::size_t i = 0; i < InputBook::kMaxHeldKeys; ++i) {
    EXPECT_EQ(s->PressKey(named("junk" + std::to_string(i)), false), V::kInject);
  }
  EXPECT_EQ(s->PressKey(named("Control_L"), false), V::kRefused);
  EXPECT_EQ(s->PressKey(named("junk0"), false), V::kInject);  // held already
  EXPECT_EQ(s->PressButton(2), V::kInject);
  s->End();
  EXPECT_EQ(r.released.size(), InputBook::kMaxHeldKeys + 1);
  EXPECT_EQ(r.released.front(), "button 2");
  // Ended: nothing more is taken, and a second end releases nothing.
  EXPECT_EQ(s->PressButton(1), V::kRefused);
  EXPECT_EQ(s->PressKey(named("a"), true), V::kRefused);
  s->End();
  EXPECT_EQ(r.released.size(), InputBook::kMaxHeldKeys + 1);
  EXPECT_EQ(book.HeldKeyCount(), 0u);
}

TEST(InputBook, ASourceGoingAwayReleasesWhatItHolds) {
  InputBook book;
  Recorded r;
  {
    auto s = book.Open(r.releaser());
    s->PressButton(0);
    s->PressButton(0);
    s->PressButton(1);
    s->ButtonReleased(1);
    s->PressKey(named("Shift_L"), false);
  }
  EXPECT_EQ(r.released, (std::vector<std::string>{"button 0", "key Shift_L"}));
}

}  // namespace
}  // namespace qrc
