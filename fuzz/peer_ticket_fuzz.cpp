// The peer ticket verifier, offline: tickets as they arrive (most stop at the format, the
// encodings or the claims' JSON, which are read before the signature), payloads signed with a
// trusted test key (so the claims' checks after the signature are reached too), and the
// trusted key list. A grant that verifies carries only what a ticket may grant.
#include <algorithm>
#include <set>

#include "base/base64.h"
#include "fuzz/fuzz_support.h"
#include "peer/peer_ticket.h"
#include "peer/tests/ticket_signer.h"

namespace {

using qrc::fuzz::Check;

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kFingerprint(64, 'a');

void checkGrant(const qrc::PeerSessionGrant& g, std::string_view ticket) {
  if (!g.valid) {
    Check(!g.reason.empty() && g.reason != "ok", "refusal without a reason", ticket);
    Check(!g.can_input && !g.can_uac && !g.can_files && !g.can_extend,
          "refused ticket grants rights", ticket);
    return;
  }
  Check(g.reason == "ok", "valid grant with a failure reason", ticket);
  Check(g.mode == "same_account" || g.mode == "guest_approved", "grant of an unknown mode", ticket);
  Check(!g.can_uac || g.mode == "same_account", "guest granted the secure desktop", ticket);
  Check(g.exp > kNow, "expired ticket accepted", ticket);
  Check(g.can_view && !g.perms.empty() && g.perms[0] == "view", "grant without view", ticket);
  const std::set<std::string> known = {"view", "files", "input", "extend"};
  const std::set<std::string> seen(g.perms.begin(), g.perms.end());
  Check(seen.size() == g.perms.size(), "permission listed twice", ticket);
  for (const auto& p : g.perms) Check(known.count(p) == 1, "unknown permission granted", p);
  Check(g.can_input == seen.count("input") && g.can_files == seen.count("files") &&
            g.can_extend == seen.count("extend"),
        "flags disagree with the permission list", ticket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qrc::testing::TestSigningKey* key = new qrc::testing::TestSigningKey;
  static const qrc::TrustedKeyTable* keys = [] {
    auto* t = new qrc::TrustedKeyTable;
    t->Set("test", key->Public());
    return t;
  }();

  qrc::fuzz::ByteReader in(data, size);
  const std::uint8_t mode = in.Byte();
  const std::string_view rest = in.Rest();
  switch (mode % 3) {
    case 0: {  // a ticket as a request carries it
      checkGrant(
          qrc::VerifyPeerTicketWithParams(rest, kFingerprint, *keys, nullptr, kNow, "quelvor.test"),
          rest);
      break;
    }
    case 1: {  // claims signed by the trusted key
      const std::string ticket = qrc::testing::SignPayloadPart(
          *key, qrc::Base64Encode(rest, qrc::Base64Alphabet::kURL, false));
      checkGrant(qrc::VerifyPeerTicketWithParams(ticket, kFingerprint, *keys, nullptr, kNow,
                                                 "quelvor.test"),
                 rest);
      break;
    }
    case 2: {  // the trusted key list of the environment
      qrc::TrustedKeyTable table;
      const bool ok = qrc::AddTrustedKeys(table, rest);
      // Empty entries are skipped, but an accepted list with an entry has its key.
      if (ok && rest.find('=') != std::string_view::npos) {
        Check(table.Size() > 0, "key list accepted without its key", rest);
      }
      if (const auto k = qrc::DecodeEd25519PubHex(rest)) {
        Check(rest.size() >= 64, "key decoded from too little text", rest);
      }
      break;
    }
  }
  return 0;
}
