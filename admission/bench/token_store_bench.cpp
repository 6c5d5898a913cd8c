// A successful Check is one SHA-256 of the candidate plus a constant-time pass over the stored
// digests; compare BM_TokenCheckHit with BM_Sha256Only for the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "admission/token_store.h"

namespace qrc {
namespace {

const std::string kToken = "a-realistic-bearer-token-of-43-characters-x";

void BM_Sha256Only(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sha256Of(kToken));
}
BENCHMARK(BM_Sha256Only);

void BM_TokenCheckHit(benchmark::State& state) {
  ::unsetenv("QUELVOR_REMOTE_TOKEN");
  TokenStore store({kToken, "", "/nonexistent"});
  store.Reload();
  http::Request r;
  r.header.set("X-Vexa-Token", kToken);
  for (auto _ : state) benchmark::DoNotOptimize(store.Check(r));
}
BENCHMARK(BM_TokenCheckHit);

void BM_TokenCheckHitAuthorization(benchmark::State& state) {
  TokenStore store({kToken, "", "/nonexistent"});
  store.Reload();
  http::Request r;
  r.header.set("Authorization", "Bearer " + kToken);
  for (auto _ : state) benchmark::DoNotOptimize(store.Check(r));
}
BENCHMARK(BM_TokenCheckHitAuthorization);

}  // namespace
}  // namespace qrc
