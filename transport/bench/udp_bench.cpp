// SendFrame of a 200 KB key frame to a loopback receiver, against bare sendto of the same data
// datagrams (no parity, one system call each).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "base/bench/bench_support.h"
#include "transport/tests/udp_test_peer.h"
#include "transport/udp_highway.h"

namespace qrc {
namespace {

// Times two ways of sending the same 200,000-byte frame to a loopback socket and reports bytes per
// second for each. One run goes through a UdpHighway, which has to hear a keep-alive carrying its
// own id before it is active; the other cuts the frame itself, using the same header and payload
// sizes. Sockets, drain and frame are set up ahead of the loop, so only sending is timed.
constexpr std::size_t kFrameBytes = 200 * 1000;

using Receiver = qrc::testing::UdpTestPeer;

void BM_SendFrame(benchmark::State& state) {
  sharedUDPMux mux(0);
  Receiver rx;
  auto h = UdpHighway::Create(1, nullptr, &mux, {});
  // The last four bytes are the session id, high byte first, and must match the 1 given to Create,
  // or the wait below never ends.
  const std::uint8_t ka[8] = {'Q', 'V', 'U', 'P', 0, 0, 0, 1};
  rx.Send(mux.Port(), ka);
  while (!h->IsActive()) std::this_thread::yield();
  bench::Drain drain(rx.Fd());
  const std::vector<std::uint8_t> frame(kFrameBytes, 0x42);
  for (auto _ : state) {
    if (!h->SendFrame(frame, false, true)) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
  h->Close();
}
BENCHMARK(BM_SendFrame);

void BM_BareSendto(benchmark::State& state) {
  Receiver rx;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int snd = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(rx.Port()));
  bench::Drain drain(rx.Fd());
  const std::vector<std::uint8_t> frame(kFrameBytes, 0x42);
  std::array<std::uint8_t, kUDPFragmentHeader + kUDPFragmentPayload> dgram{};
  for (auto _ : state) {
    // With a 1320-byte payload this makes 152 datagrams: 151 full ones and a last one of 680
    // bytes. The header bytes stay zero, as only their size matters here.
    for (std::size_t at = 0; at < frame.size(); at += kUDPFragmentPayload) {
      const std::size_t n = std::min(kUDPFragmentPayload, frame.size() - at);
      std::memcpy(dgram.data() + kUDPFragmentHeader, frame.data() + at, n);
      ::sendto(fd, dgram.data(), kUDPFragmentHeader + n, 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
  ::close(fd);
}
BENCHMARK(BM_BareSendto);

}  // namespace
}  // namespace qrc
