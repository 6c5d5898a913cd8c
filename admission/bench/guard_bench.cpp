// Per-request cost of the guard in front of a handler that does nothing: the Host, Origin and
// cross-site checks, the table work under the lock and the CORS headers.
#include <benchmark/benchmark.h>

#include "admission/guard.h"

namespace qrc {
namespace {

class NullWriter final : public http::ResponseWriter {
 public:
  http::Fields& Header() override { return header; }
  void WriteHeader(int) override {}
  void Write(std::string_view) override {}
  http::Fields header;
};

http::Request makeRequest(std::string remote, bool withOrigin) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/api/remote/ping";
  r.host = "localhost:18770";
  r.remoteAddr = std::move(remote);
  if (withOrigin) r.header.set("Origin", "http://localhost:3000");
  return r;
}

void BM_GuardLoopback(benchmark::State& state) {
  rcSecurityGuard guard({"quelvor.test"});
  http::Handler next = [](http::ResponseWriter&, http::Request&) {};
  auto r = makeRequest("127.0.0.1:40000", state.range(0) != 0);
  for (auto _ : state) {
    NullWriter w;
    guard.ServeHTTP(w, r, next);
    benchmark::DoNotOptimize(w.header);
  }
}
BENCHMARK(BM_GuardLoopback)->Arg(0)->Arg(1)->ArgName("origin");

// A remote address keeps a hit list; the clock is frozen ahead so the list stays below the
// limit while its pruning pass runs at full length.
void BM_GuardRemoteCounted(benchmark::State& state) {
  auto now = rcSecurityGuard::Clock::now();
  rcSecurityGuard guard({"quelvor.test", [&now] { return now; }});
  http::Handler next = [](http::ResponseWriter&, http::Request&) {};
  auto r = makeRequest("192.0.2.10:40000", false);
  std::int64_t n = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(60);  // about 166 hits in any 10 s window
    NullWriter w;
    guard.ServeHTTP(w, r, next);
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_GuardRemoteCounted);

}  // namespace
}  // namespace qrc
