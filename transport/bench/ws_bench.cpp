// WriteFrame of 64 KiB and 1 MiB payloads over loopback TCP, against a raw write of the same
// payload bytes on an identical connection; decoding masked client frames of the same sizes
// from memory, against a plain copy of their bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/bench/bench_support.h"
#include "http/tests/tls_test_support.h"
#include "transport/ws_proto.h"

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

// The same frames through TLS (the agent's context: AES-128-GCM, with AES-NI where the CPU has
// it), decrypted by the reader as a browser would; the second argument 1 gathers a frame's
// records into few writes (what the agent does), 0 writes each record on its own. The label
// says when the kernel seals (kernel TLS). The floor is the plain write plus sealing every
// byte: compare with `openssl speed -evp aes-128-gcm` (bytes per CPU second).
void BM_WSWriteFrameTls(benchmark::State& state) {
  auto [srv, cli] = bench::tcpPair();
  auto pair = testing::MakeTlsPair(srv, cli);
  if (!pair.server || !pair.client->Valid()) return state.SkipWithError("handshake failed");
  pair.server->SetGathering(state.range(1) != 0);
  state.SetLabel(pair.server->KernelSeals() ? "kernel TLS" : "user-space TLS");
  std::thread drain([&] {
    std::vector<char> buf(1 << 20);
    while (pair.client->Read(buf.data(), buf.size()) > 0) {
    }
  });
  {
    WSConn ws(srv, "", std::move(pair.server));
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x33);
    for (auto _ : state) {
      if (ws.WriteBinary(payload)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  }  // closes the server's end: the reader ends
  drain.join();
  ::close(cli);
}
BENCHMARK(BM_WSWriteFrameTls)->ArgsProduct({{64 << 10, 1 << 20}, {0, 1}});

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

// One masked client frame of `n` bytes.
std::vector<std::uint8_t> maskedFrame(std::size_t n) {
  const auto h = EncodeWSFrameHeader(kWSOpBinary, n);
  std::vector<std::uint8_t> f(h.View().begin(), h.View().end());
  f[1] |= 0x80;
  const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  f.insert(f.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(i ^ key[i & 3]));
  return f;
}

void BM_WSDecodeMasked(benchmark::State& state) {
  const auto frame = maskedFrame(static_cast<std::size_t>(state.range(0)));
  WSFrameDecoder d;
  WSFrame f;
  for (auto _ : state) {
    if (d.Feed(frame) != frame.size() || d.Next(f) != WSFrameDecoder::Result::kFrame) {
      return state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(f.payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_WSDecodeMasked)->Arg(64 << 10)->Arg(1 << 20);

void BM_PlainCopy(benchmark::State& state) {
  const auto frame = maskedFrame(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.resize(frame.size());
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
    out = std::string();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_PlainCopy)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace qrc
