#include "admission/credential_slots.h"

#include <gtest/gtest.h>

#include <vector>

#include "http/tests/test_client.h"

namespace qrc {
namespace {

TEST(CredentialSlots, PerCredentialAndOverallCapsAndSlotsComeBack) {
  CredentialSlots slots({.perCredential = 2, .overall = 3});
  std::vector<CredentialSlots::Slot> held;
  auto take = [&](const char* who) {
    auto s = slots.TryTake(who);
    if (s) held.push_back(std::move(*s));
    return s.has_value();
  };
  EXPECT_TRUE(take("a"));
  EXPECT_TRUE(take("a"));
  EXPECT_FALSE(take("a"));  // its own cap
  EXPECT_TRUE(take("b"));
  EXPECT_FALSE(take("c"));  // everyone's cap
  EXPECT_EQ(slots.InUse(), 3u);
  EXPECT_EQ(slots.InUse("a"), 2u);

  held.erase(held.begin());  // one of a's ends
  EXPECT_EQ(slots.InUse("a"), 1u);
  EXPECT_TRUE(take("c"));
  EXPECT_FALSE(take("a"));
  held.clear();
  EXPECT_EQ(slots.InUse(), 0u);
  EXPECT_EQ(slots.InUse("a"), 0u);
}

TEST(CredentialSlots, ASlotMayOutliveItsTable) {
  std::optional<CredentialSlots::Slot> kept;
  {
    CredentialSlots slots({.perCredential = 1, .overall = 1});
    kept = slots.TryTake("a");
    ASSERT_TRUE(kept);
  }
  kept.reset();  // no use of freed memory (the sanitizer build checks)
}

TEST(CredentialSlots, CredentialIsTheTicketIdElseTheTokenDigest) {
  auto r1 = testing::MakeRequest("GET", "/api/remote/ws?token=secret-token-1", "127.0.0.1:5");
  auto r2 = testing::MakeRequest("GET", "/api/remote/ws", "127.0.0.1:6");
  r2.header.set("X-Vexa-Token", "secret-token-1");
  auto r3 = testing::MakeRequest("GET", "/api/remote/ws?token=secret-token-2", "127.0.0.1:5");
  const std::string a = CredentialOf(r1, std::nullopt);
  EXPECT_EQ(a, CredentialOf(r2, std::nullopt));  // the same token, however it came
  EXPECT_NE(a, CredentialOf(r3, std::nullopt));
  EXPECT_EQ(a.find("secret"), std::string::npos);
  PeerSessionGrant g;
  g.valid = true;
  g.jti = "jti-1";
  EXPECT_EQ(CredentialOf(r1, g), "ticket:jti-1");
}

TEST(CredentialSlots, RefusalIsTheGuardsRateLimitedAnswer) {
  testing::RecordingWriter w;
  RefuseTooMany(w);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, "{\"error\":\"rate_limited\",\"ok\":false}\n");
  EXPECT_EQ(w.header["Retry-After"], "5");
}

}  // namespace
}  // namespace qrc
