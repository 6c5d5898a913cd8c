// Tickets verified per second on one core, against bare Ed25519 verifications of the same
// signed message with the same prepared key: the ratio is the cost of everything else
// (two base64 decodings, the JSON parse and the claim checks).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "peer/tests/ticket_signer.h"
#include "peer/ticket_hwfp_unix.h"

namespace qrc {
namespace {

struct Fixture {
  qrc::testing::TestSigningKey key;
  TrustedKeyTable keys;
  std::string fp = fingerprintForMachineId("bench-machine");
  std::int64_t now = 1'700'000'000;
  std::string ticket;
  Fixture() {
    keys.Set("test", key.Public());
    auto p = qrc::testing::GoodPayload(fp, now);
    p["perms"] = {"input", "extend", "files"};
    ticket = qrc::testing::MakeTicket(key, p);
  }
};

void BM_VerifyPeerTicket(benchmark::State& state) {
  Fixture f;
  PeerSessionRegistry registry([&] { return f.now; });
  for (auto _ : state) {
    auto g = VerifyPeerTicketWithParams(f.ticket, f.fp, f.keys, &registry, f.now, "quelvor.test");
    if (!g.valid) state.SkipWithError(g.reason.c_str());
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPeerTicket);

void BM_BareEd25519Verify(benchmark::State& state) {
  Fixture f;
  const size_t d1 = f.ticket.find('.'), d2 = f.ticket.rfind('.');
  const std::string message =
      std::string("TAWDKMW-ZWNL-XXMYKJ-C3", 22) + '\0' + f.ticket.substr(d1 + 1, d2 - d1 - 1);
  const std::string sig = *Base64Decode(f.ticket.substr(d2 + 1), Base64Alphabet::kURL, false);
  EVP_PKEY* pk = f.keys.Find("test");
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), 64,
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify);

}  // namespace
}  // namespace qrc
