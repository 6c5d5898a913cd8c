#include "admission/authenticate.h"

#include <gtest/gtest.h>

#include "base/settings.h"
#include "http/tests/test_client.h"
#include "peer/peer_registry.h"
#include "peer/tests/ticket_signer.h"
#include "peer/ticket_hwfp_unix.h"

namespace qrc {
namespace {

using qrc::testing::GoodPayload;
using qrc::testing::MakeTicket;
using qrc::testing::TestSigningKey;

// The process-wide path: trusted keys, settings, fingerprint, token store and request places.
class AuthenticateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUELVOR_REMOTE_TOKEN");
    TrustedKeyTable t;
    t.Set("test", key_.Public());
    InstallTrustedKeys(std::move(t));
    InstallDeploymentSettings({"quelvor.test"});
  }
  std::string Ticket(std::string jti = "auth-ticket") {
    auto p = GoodPayload(LocalHardwareFingerprint(), UnixNow());
    p["jti"] = jti;
    return MakeTicket(key_, p);
  }
  TestSigningKey key_;
};

TEST_F(AuthenticateTest, TicketInEveryRequestPlace) {
  const std::string t = Ticket();
  struct Case {
    std::string name, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"peer header", "", {{"X-Vexa-Peer-Ticket", " " + t + " "}}, t},
      {"peer header, any form", "", {{"X-Vexa-Peer-Ticket", "anything"}}, "anything"},
      {"peer_ticket query", "peer_ticket=" + t, {}, t},
      {"token header", "", {{"X-Vexa-Token", t}}, t},
      {"token query", "token=" + t, {}, t},
      {"token header not a ticket, query is", "token=" + t, {{"X-Vexa-Token", "plain-token"}}, t},
      {"bearer", "", {{"Authorization", "Bearer " + t}}, t},
      {"bearer any case", "", {{"Authorization", "bEARER   " + t}}, t},
      {"bearer, tag case matters", "", {{"Authorization", "Bearer QVPT1.x.y"}}, ""},
      {"basic", "", {{"Authorization", "Basic " + t}}, ""},
      {"token without tag", "", {{"X-Vexa-Token", "qvpt1"}}, ""},
      {"nothing", "", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = qrc::testing::MakeRequest("GET", "/x?" + c.query, "192.0.2.1:9");
    for (const auto& [n, v] : c.headers) r.header.set(n, v);
    EXPECT_EQ(ExtractPeerTicketFromRequest(r), c.want) << c.name;
  }
}

TEST_F(AuthenticateTest, TokenWinsThenTicketThenNothing) {
  TokenStore tokens(TokenStore::Options{"local-token-1", "", "/nonexistent"});
  tokens.Reload();
  auto req = [](std::vector<std::pair<std::string, std::string>> headers) {
    auto r = qrc::testing::MakeRequest("GET", "/x", "192.0.2.1:9");
    for (const auto& [n, v] : headers) r.header.set(n, v);
    return r;
  };
  auto both = AuthenticateRequest(
      &tokens, req({{"X-Vexa-Token", "local-token-1"}, {"X-Vexa-Peer-Ticket", Ticket()}}));
  EXPECT_TRUE(both.admitted);
  EXPECT_FALSE(both.grant.has_value());

  auto peer = AuthenticateRequest(&tokens, req({{"X-Vexa-Peer-Ticket", Ticket()}}));
  ASSERT_TRUE(peer.admitted);
  ASSERT_TRUE(peer.grant.has_value());
  EXPECT_TRUE(peer.grant->can_input);
  EXPECT_TRUE(AuthenticateRequest(nullptr, req({{"X-Vexa-Token", Ticket()}})).admitted);

  TestSigningKey stranger;
  auto p = GoodPayload(LocalHardwareFingerprint(), UnixNow());
  auto refused =
      AuthenticateRequest(&tokens, req({{"X-Vexa-Peer-Ticket", MakeTicket(stranger, p)}}));
  EXPECT_FALSE(refused.admitted);
  EXPECT_FALSE(refused.grant.has_value());

  PeerRegistry().Revoke("revoked-here");
  EXPECT_FALSE(
      AuthenticateRequest(&tokens, req({{"X-Vexa-Peer-Ticket", Ticket("revoked-here")}})).admitted);
  EXPECT_FALSE(AuthenticateRequest(&tokens, req({})).admitted);
}

}  // namespace
}  // namespace qrc
