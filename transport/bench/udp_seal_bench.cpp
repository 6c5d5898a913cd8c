// Sealing a 1 MiB access unit cut into 1200-byte datagrams and sending them over loopback UDP,
// against sending the same datagrams unsealed: what sealing adds to a frame's way out.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "transport/udp_seal.h"

namespace qrc {
namespace {

constexpr std::size_t kDatagram = 1200;

struct UdpPair {
  int tx = -1, rx = -1;
  UdpPair() {
    rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpPair() {
    ::close(tx);
    ::close(rx);
  }
  // Reads what arrived, so the receive buffer never fills (dropped datagrams cost nothing).
  void Drain() {
    char buf[2048];
    while (::recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
};

void sendFrame(benchmark::State& state, bool sealed) {
  UdpPair net;
  const std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x5a);
  const auto key = UdpSealKey::Random();
  UdpSealer sealer(*key, SealDirection::kToViewer);
  const std::uint8_t prefix[8] = {'Q', 'V', 'U', 'M', 0, 0, 0, 1};
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    for (std::size_t at = 0; at < frame.size(); at += kDatagram) {
      const std::span<const std::uint8_t> piece(frame.data() + at,
                                                std::min(kDatagram, frame.size() - at));
      if (sealed) {
        if (!sealer.Seal(prefix, piece, out)) return state.SkipWithError("seal failed");
      } else {
        out.assign(prefix, prefix + 8);
        out.insert(out.end(), piece.begin(), piece.end());
      }
      (void)::send(net.tx, out.data(), out.size(), MSG_DONTWAIT);
    }
    net.Drain();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_UdpSendFramePlain(benchmark::State& state) {
  sendFrame(state, false);
}
BENCHMARK(BM_UdpSendFramePlain)->Arg(64 << 10)->Arg(1 << 20);

void BM_UdpSendFrameSealed(benchmark::State& state) {
  sendFrame(state, true);
}
BENCHMARK(BM_UdpSendFrameSealed)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace qrc
