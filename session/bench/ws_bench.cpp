// WriteFrame of 64 KiB and 1 MiB payloads over loopback TCP, against a raw write of the same
// payload bytes on an identical connection.
#include <benchmark/benchmark.h>

#include "base/bench/bench_support.h"
#include "session/ws_proto.h"

namespace qrc {
namespace {

void BM_WSWriteFrame(benchmark::State& state) {
  auto [srv, cli] = bench::tcpPair();
  bench::Drain drain(cli);
  WSConn ws(srv, "");
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    if (ws.WriteBinary(payload)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_WSWriteFrame)->Arg(64 << 10)->Arg(1 << 20);

void BM_RawWrite(benchmark::State& state) {
  auto [srv, cli] = bench::tcpPair();
  bench::Drain drain(cli);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < payload.size()) {
      const ssize_t n = ::write(srv, payload.data() + done, payload.size() - done);
      if (n <= 0) return state.SkipWithError("write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  ::close(srv);
}
BENCHMARK(BM_RawWrite)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace qrc
