/*
 * Tests the session registry with a clock the fixture moves by hand: ids and listing, revocation
 * by id and by "*", and the end of the retention period. A last test runs the same operations from
 * eight threads on a registry with the real clock, mainly so that a deadlock or a data race has a
 * chance to show.
 */
#include "peer/peer_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json_write.h"

namespace qrc {
namespace {

// The values other than jti are fixed because the listing test compares the complete JSON text.
PeerSessionGrant grant(std::string jti) {
  PeerSessionGrant g;
  g.valid = true;
  g.reason = "ok";
  g.mode = "guest_approved";
  g.jti = std::move(jti);
  g.caller_sub = "sub";
  g.caller_pc = "pc";
  g.caller_name = "name";
  g.perms = {"view", "input"};
  g.can_view = g.can_input = true;
  g.exp = 5000;
  return g;
}

class RegistryTest : public ::testing::Test {
 protected:
  std::int64_t now_ = 1000;
  // The clock reads now_ through this at each call, so a test changes the registry's time by
  // assigning to now_.
  PeerSessionRegistry reg_{[this] { return now_; }};
};

TEST_F(RegistryTest, IdsRecordsAndListing) {
  EXPECT_EQ(*EncodeJSON(ToJSON(reg_.ListActive())), "[]");
  const auto a = reg_.Register("192.0.2.1:5000", 0, nullptr, grant("a"));
  reg_.Unregister(a);
  const auto b = reg_.Register("192.0.2.2:5001", 1, nullptr, grant("b"));
  // The first id is 1, and it is not given out again after Unregister.
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  reg_.UpdateMonitor(b, 3);
  // Neither the reserved id 0 nor an id that was never issued may change or remove the real entry.
  reg_.UpdateMonitor(0, 9);
  reg_.UpdateMonitor(77, 9);
  reg_.Unregister(0);
  reg_.Unregister(77);
  const auto list = reg_.ListActive();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(*EncodeJSON(ToJSON(list)),
            R"([{"caller_name":"name","caller_pc":"pc","caller_sub":"sub","can_extend":false,)"
            R"("can_input":true,"can_uac":false,"connected_at":1000,"exp":5000,"jti":"b",)"
            R"("mode":"guest_approved","monitor":3,"perms":["view","input"],)"
            R"("remote_addr":"192.0.2.2:5001"}])");
}

TEST_F(RegistryTest, RevokeAllCallsEveryCancelOutsideTheLock) {
  // Each lambda captures the size before its own id is appended, so n is 0, 1 and 2 and ids[n] is
  // that session's id.
  std::vector<std::uint64_t> ids;
  int cancelled = 0;
  for (const char* jti : {"t1", "t2", "t3"}) {
    // Like a real session, the cancel operation ends the session, which unregisters itself:
    // this would deadlock if the registry still held its lock.
    ids.push_back(reg_.Register(
        "r", 0,
        [&, n = ids.size()] {
          ++cancelled;
          reg_.Unregister(ids[n]);
        },
        grant(jti)));
  }
  reg_.Register("r", 0, nullptr, grant("t4"));  // no cancel operation: not counted
  // The blanks are trimmed before the comparison with "*".
  EXPECT_EQ(reg_.Revoke(" * "), 3);
  EXPECT_EQ(cancelled, 3);
  // Only the session without a cancel operation is left, since Revoke itself erases no entry.
  EXPECT_EQ(reg_.ListActive().size(), 1u);
  for (const char* jti : {"t1", "t2", "t3", "t4"}) EXPECT_TRUE(reg_.IsRevoked(jti)) << jti;
  // The wildcard itself must not end up among the revoked ids.
  EXPECT_FALSE(reg_.IsRevoked("*"));
  EXPECT_FALSE(reg_.IsRevoked("never-used"));
}

TEST_F(RegistryTest, RevocationLastsTwelveHours) {
  EXPECT_EQ(reg_.Revoke("  unused  "), 0);
  EXPECT_TRUE(reg_.IsRevoked("unused"));
  EXPECT_TRUE(reg_.IsRevoked(" unused "));
  EXPECT_FALSE(reg_.IsRevoked(""));
  // Revoked at 1000, the id is refused until 44200; the clock now reads 44199.
  now_ += 43199;
  EXPECT_TRUE(reg_.IsRevoked("unused"));
  now_ += 1;  // ended, though no Revoke call has forgotten it yet
  EXPECT_FALSE(reg_.IsRevoked("unused"));
  reg_.Revoke("other");  // forgets it; a fresh revocation starts a new period
  reg_.Revoke("unused");
  // The new period runs from 44200 to 87400, and the clock now reads 87399.
  now_ += 43199;
  EXPECT_TRUE(reg_.IsRevoked("unused"));
}

TEST_F(RegistryTest, RevokeMatchesExactIdOnly) {
  int calls = 0;
  reg_.Register(
      "r", 0, [&] { ++calls; }, grant("abc"));
  reg_.Register(
      "r", 0, [&] { ++calls; }, grant("abc"));
  // Differs only in case, so it must neither be cancelled nor become revoked.
  reg_.Register(
      "r", 0, [&] { ++calls; }, grant("ABC"));
  EXPECT_EQ(reg_.Revoke("abc"), 2);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(reg_.IsRevoked("ABC"));
}

TEST(RegistryConcurrency, RegisterRevokeListFromManyThreads) {
  PeerSessionRegistry reg;
  std::atomic<int> cancels{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto id = reg.Register(
            "r", i, [&] { ++cancels; }, grant("j" + std::to_string(i % 7)));
        reg.UpdateMonitor(id, t);
        // Multiples of 10 revoke everything and the other multiples of 5 revoke "j3", so wildcard
        // and single revocations overlap with registrations.
        if (i % 5 == 0) reg.Revoke(i % 10 == 0 ? "*" : "j3");
        reg.IsRevoked("j" + std::to_string(i % 7));
        // A loose bound, as each thread has at most one session registered at a time; the call
        // matters more for reading while others write.
        EXPECT_LE(reg.ListActive().size(), 8u * 300u);
        reg.Unregister(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(reg.ListActive().empty());
  // At i = 0 a thread revokes "*" while its own session is still registered, so at least one
  // cancel runs whatever the scheduling.
  EXPECT_GT(cancels.load(), 0);
}

}  // namespace
}  // namespace qrc
