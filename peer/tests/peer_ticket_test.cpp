/*
 * Runs signed tickets through the verifier and compares the reason or the grant that comes back,
 * then tests the parsing and loading of trusted keys. The fixture starts from a payload that is
 * valid at a fixed time, and each case edits the part it is about before signing, so the signature
 * still holds and the check under test is the one that answers. Boundary values appear in pairs:
 * the refused one in EveryReasonInOrder, the accepted one in AcceptedEdges.
 */
#include "peer/peer_ticket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/base64.h"
#include "base/json_write.h"
#include "http/tests/test_client.h"
#include "peer/tests/ticket_signer.h"
#include "peer/ticket_hwfp_unix.h"

namespace qrc {
namespace {

using nlohmann::json;
using qrc::testing::GoodPayload;
using qrc::testing::MakeTicket;
using qrc::testing::SignPayloadPart;
using qrc::testing::TestSigningKey;

constexpr std::int64_t kNow = 1'700'000'000;

// The alphabet and lack of padding must match what the verifier decodes, or the hand-built
// payloads would fail on encoding instead of on the intended check.
std::string b64(std::string_view s) {
  return Base64Encode(s, Base64Alphabet::kURL, false);
}

class TicketTest : public ::testing::Test {
 protected:
  // The registry's clock is frozen at the time passed to the verifier, so a revocation made in a
  // test does not run out.
  TicketTest() : registry_([] { return kNow; }) { keys_.Set("test", key_.Public()); }

  PeerSessionGrant Verify(const std::string& ticket) {
    return VerifyPeerTicketWithParams(ticket, fp_, keys_, &registry_, kNow, "quelvor.test");
  }
  // The edit happens before signing; a change made to the finished ticket would give bad_signature
  // instead.
  std::string Ticket(const std::function<void(json&)>& edit) {
    json p = GoodPayload(fp_, kNow);
    edit(p);
    return MakeTicket(key_, p);
  }

  TestSigningKey key_;
  TrustedKeyTable keys_;
  PeerSessionRegistry registry_;
  const std::string fp_ = fingerprintForMachineId("0123456789abcdef0123456789abcdef");
};

TEST_F(TicketTest, EveryReasonInOrder) {
  // Signs a good payload with a key that is not in the table, while the payload names an id that
  // is.
  TestSigningKey stranger;
  const std::string good = Ticket([](json&) {});
  // The tag "qvpt1" and its dot take the first 6 characters, so the payload part begins at index
  // 6.
  const std::string goodPayload = good.substr(6, good.rfind('.') - 6);
  const std::string goodSig = good.substr(good.rfind('.') + 1);
  auto with = [&](std::function<void(json&)> f) { return Ticket(std::move(f)); };
  // Stored without blanks; the "revoked" case below uses the id with blanks around it, so it also
  // covers the trimming in IsRevoked.
  registry_.Revoke("revoked-jti");

  // The cases roughly follow the order of the verifier's checks. Some sizes are exact: "2049
  // bytes" is 6 + 2043, one over the limit, and a 64-byte signature takes 86 characters without
  // padding, so 85 of them plus "+" keep the length and spoil only the alphabet.
  struct Case {
    std::string name, ticket, reason;
  } cases[] = {
      {"empty", "", "missing_peer_ticket"},
      {"blank", " \n\t ", "missing_peer_ticket"},
      {"2049 bytes", "qvpt1." + std::string(2043, 'A'), "peer_ticket_too_large"},
      {"other tag", "qvpt2." + goodPayload + "." + goodSig, "invalid_peer_format"},
      {"empty payload", "qvpt1.." + goodSig, "invalid_peer_format"},
      {"empty signature", "qvpt1." + goodPayload + ".", "invalid_peer_format"},
      {"four parts", good + ".x", "invalid_peer_format"},
      {"two parts", "qvpt1." + goodPayload, "invalid_peer_format"},
      {"padded signature", good + "==", "invalid_signature_encoding"},
      {"std alphabet sig", "qvpt1." + goodPayload + "." + goodSig.substr(0, 85) + "+",
       "invalid_signature_encoding"},
      {"short signature", "qvpt1." + goodPayload + "." + b64(std::string(63, 'x')),
       "invalid_signature_encoding"},
      {"std alphabet payload", "qvpt1." + goodPayload + "/." + goodSig, "invalid_payload_encoding"},
      {"padded payload", "qvpt1." + b64("{}") + "=." + goodSig, "invalid_payload_encoding"},
      {"not json", SignPayloadPart(key_, b64("not json")), "invalid_payload_json"},
      {"array", SignPayloadPart(key_, b64("[1]")), "invalid_payload_json"},
      {"v as text", with([](json& p) { p["v"] = "1"; }), "invalid_payload_json"},
      {"iat float", with([](json& p) { p["iat"] = 1.5; }), "invalid_payload_json"},
      {"exp too big", with([](json& p) { p["exp"] = 18446744073709551615ULL; }),
       "invalid_payload_json"},
      {"perms text", with([](json& p) { p["perms"] = "input"; }), "invalid_payload_json"},
      {"perms number", with([](json& p) { p["perms"] = {1}; }), "invalid_payload_json"},
      {"uac text", with([](json& p) { p["uac"] = "true"; }), "invalid_payload_json"},
      {"thw number", with([](json& p) { p["thw"] = 5; }), "invalid_payload_json"},
      {"unknown kid", with([](json& p) { p["kid"] = "k9"; }), "unknown_key_id"},
      {"no kid", with([](json& p) { p.erase("kid"); }), "unknown_key_id"},
      {"other key", MakeTicket(stranger, GoodPayload(fp_, kNow)), "bad_signature"},
      {"tampered", "qvpt1." + b64(R"({"kid":"test","v":1})") + "." + goodSig, "bad_signature"},
      {"v 2", with([](json& p) { p["v"] = 2; }), "unsupported_version"},
      {"v absent", with([](json& p) { p.erase("v"); }), "unsupported_version"},
      {"issuer", with([](json& p) { p["iss"] = "Quelvor.test"; }), "invalid_issuer_or_audience"},
      {"audience", with([](json& p) { p["aud"] = "other"; }), "invalid_issuer_or_audience"},
      {"mode case", with([](json& p) { p["mode"] = "Same_Account"; }), "invalid_mode"},
      {"guest uac", with([](json& p) {
         p["mode"] = "guest_approved";
         // The same claim is accepted for same_account, so it is the mode that makes it fail.
         p["uac"] = true;
       }),
       "uac_forbidden_for_guest"},
      {"blank jti", with([](json& p) { p["jti"] = "  "; }), "missing_claims"},
      {"no sub", with([](json& p) { p.erase("sub"); }), "missing_claims"},
      {"iat 0", with([](json& p) {
         p["iat"] = 0;
         // Keeps exp above iat and the span short, so that only the lower bound on iat can refuse
         // the ticket.
         p["exp"] = 100;
       }),
       "invalid_lifetime"},
      {"iat = exp", with([](json& p) { p["exp"] = p["iat"]; }), "invalid_lifetime"},
      {"same 43201", with([](json& p) { p["exp"] = p["iat"].get<std::int64_t>() + 43201; }),
       "invalid_lifetime"},
      {"guest 14401", with([](json& p) {
         p["mode"] = "guest_approved";
         // One second over the guest limit, yet well within the 43200 seconds allowed to
         // same_account; this shows that the limit follows the mode.
         p["exp"] = p["iat"].get<std::int64_t>() + 14401;
       }),
       "invalid_lifetime"},
      {"63 char thw", with([&](json& p) { p["thw"] = fp_.substr(1); }), "target_hw_mismatch"},
      {"other machine", with([](json& p) { p["thw"] = fingerprintForMachineId("x"); }),
       "target_hw_mismatch"},
      {"revoked", with([](json& p) { p["jti"] = " revoked-jti "; }), "peer_revoked"},
      {"iat +301", with([](json& p) {
         // One second beyond the allowance of 300: now is less than iat - 300 = now + 1.
         p["iat"] = kNow + 301;
         // The span of 2699 seconds passes the lifetime check, which comes before the time check
         // meant here.
         p["exp"] = kNow + 3000;
       }),
       "ticket_not_yet_valid"},
      {"exp now", with([](json& p) { p["exp"] = kNow; }), "peer_ticket_expired"},
  };
  for (const auto& c : cases) {
    const auto g = Verify(c.ticket);
    EXPECT_EQ(g.reason, c.reason) << c.name;
    EXPECT_FALSE(g.valid) << c.name;
    EXPECT_TRUE(g.is_peer);
    // A refused ticket must not pass on anything from its payload, even when the signature was
    // good.
    EXPECT_TRUE(g.perms.empty() && g.jti.empty() && g.exp == 0 && !g.can_view) << c.name;
  }
}

TEST_F(TicketTest, AcceptedEdges) {
  std::string exact;  // a valid ticket of exactly 2048 bytes, after trimming
  // Lengthens the name until the ticket has the size wanted. Unpadded base64 grows by 4 characters
  // for 3 bytes, so one more byte adds 1 or 2 characters and some sizes are skipped. 2048 is
  // reached with a payload part of 1955 characters, beside 6 for the tag, 1 for the dot and 86 for
  // the signature.
  for (int n = 600; n < 1600 && exact.size() != 2048; ++n) {
    exact = Ticket([n](json& p) { p["cn"] = std::string(n, 'x'); });
  }
  // Guards the case below: if the loop ended without a match, it would test some other size.
  ASSERT_EQ(exact.size(), 2048u);

  struct Case {
    std::string name, ticket;
  } cases[] = {
      {"2048 bytes with white space", " \n" + exact + "\r\n"},
      {"same 43200", Ticket([](json& p) { p["exp"] = p["iat"].get<std::int64_t>() + 43200; })},
      {"guest 14400", Ticket([](json& p) {
         p["mode"] = "guest_approved";
         p["exp"] = p["iat"].get<std::int64_t>() + 14400;
       })},
      {"upper-case thw", Ticket([&](json& p) {
         // Fingerprints are compared after trimming and lowering, so neither the case nor the
         // blanks may matter.
         std::string up = fp_;
         for (char& ch : up) ch = static_cast<char>(std::toupper(ch));
         p["thw"] = " " + up + " ";
       })},
      {"iat +299", Ticket([](json& p) {
         // Within the allowance of 300 seconds, although the ticket is dated in the future.
         p["iat"] = kNow + 299;
         p["exp"] = kNow + 3000;
       })},
      {"exp now+1", Ticket([](json& p) { p["exp"] = kNow + 1; })},
      {"nulls as absent", Ticket([](json& p) {
         // A null leaves the field at its default, whereas a value of another type is refused as
         // invalid_payload_json.
         p["uac"] = nullptr;
         p["perms"] = nullptr;
         p["tacc"] = nullptr;
       })},
      {"unknown keys ignored", Ticket([](json& p) {
         p["extra"] = {{"deep", {1, 2}}};
       })},
  };
  for (const auto& c : cases) {
    const auto g = Verify(c.ticket);
    EXPECT_TRUE(g.valid) << c.name << ": " << g.reason;
    EXPECT_EQ(g.reason, "ok") << c.name;
  }
}

TEST_F(TicketTest, GrantFromPayload) {
  auto g = Verify(Ticket([](json& p) {
    p["perms"] = {"INPUT", " input ", "extend", "admin", "Files", "files"};
    p["uac"] = true;
  }));
  ASSERT_TRUE(g.valid);
  // "view" is added first although the payload does not list it. "INPUT" and " input " merge into
  // one entry, "admin" is dropped, and the rest keep the order of the payload.
  EXPECT_EQ(g.perms, (std::vector<std::string>{"view", "input", "extend", "files"}));
  EXPECT_TRUE(g.can_view && g.can_input && g.can_extend && g.can_files && g.can_uac);
  EXPECT_EQ(g.mode, "same_account");
  EXPECT_EQ(g.jti, "ticket-1");
  EXPECT_EQ(g.caller_sub, "user-42");
  EXPECT_EQ(g.caller_pc, "laptop");
  EXPECT_EQ(g.caller_name, "Alice");
  EXPECT_EQ(g.exp, kNow + 3600);

  g = Verify(Ticket([](json& p) {
    p["perms"] = {"INPUT", " input ", "extend", "admin"};
    // A guest may hold input and extend like the owner's account; only uac is barred by mode.
    // can_files is false here because the payload does not ask for it.
    p["mode"] = "guest_approved";
  }));
  ASSERT_TRUE(g.valid);
  EXPECT_EQ(g.perms, (std::vector<std::string>{"view", "input", "extend"}));
  EXPECT_TRUE(g.can_input && g.can_extend);
  EXPECT_FALSE(g.can_files || g.can_uac);

  // Without a registry, revocations are not consulted.
  registry_.Revoke("ticket-1");
  // The same payload is refused with the registry and accepted without it, so the revocation alone
  // makes the difference.
  EXPECT_EQ(Verify(Ticket([](json&) {})).reason, "peer_revoked");
  EXPECT_TRUE(
      VerifyPeerTicketWithParams(Ticket([](json&) {}), fp_, keys_, nullptr, kNow, "quelvor.test")
          .valid);
}

TEST(trustedKeys, ListParsingAndHexDecoding) {
  TestSigningKey a, b;
  TrustedKeyTable t;
  // Covers blanks around entries and the empty entries left by trailing commas.
  EXPECT_TRUE(AddTrustedKeys(t, " k1=" + a.PublicHex() + " , k2=" + b.PublicHex() + ",,"));
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_TRUE(AddTrustedKeys(t, "k1=" + b.PublicHex()));  // replaces
  EXPECT_EQ(t.Size(), 2u);
  // In turn: no "=", an empty id, 62 digits, 66 digits, and 64 characters of which two are not hex
  // digits.
  for (const std::string& bad :
       std::vector<std::string>{"k3", "=" + a.PublicHex(), "k3=" + a.PublicHex().substr(2),
                                "k3=" + a.PublicHex() + "00", "k3=zz" + a.PublicHex().substr(2)}) {
    TrustedKeyTable u;
    EXPECT_FALSE(AddTrustedKeys(u, bad)) << bad;
  }
  std::string upper = a.PublicHex();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(DecodeEd25519PubHex("\t" + upper + "\n"), a.Public());
}

// A bad key in the environment fails the load, with the text the agent's start prints before
// it exits; the library itself never ends the process.
TEST(trustedKeys, BadKeyFailsTheLoad) {
  const char* old = std::getenv("QUELVOR_TRUSTED_KEYS");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string kept = old ? old : "";
  // A key that is too short, an entry without "=", and one that is both too short and not hex.
  for (const char* keys : {"t1=abcd", "t1", "t1=zz"}) {
    ::setenv("QUELVOR_TRUSTED_KEYS", keys, 1);
    const auto loaded = LoadTrustedKeys();
    EXPECT_FALSE(loaded.ok()) << keys;
    EXPECT_EQ(loaded.message(), "invalid embedded Ed25519 public key") << keys;
  }
  // An unset variable is unset again rather than left empty, so later tests see the environment
  // they started with.
  if (old) {
    ::setenv("QUELVOR_TRUSTED_KEYS", kept.c_str(), 1);
  } else {
    ::unsetenv("QUELVOR_TRUSTED_KEYS");
  }
  // Runs with the original environment restored, so it checks the list from the build together
  // with any keys the caller's environment adds.
  const auto builtIn = LoadTrustedKeys();
  EXPECT_TRUE(builtIn.ok()) << builtIn.message();
}

}  // namespace
}  // namespace qrc
