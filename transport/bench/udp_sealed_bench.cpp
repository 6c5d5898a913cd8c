// SendFrame of a sealed session against a plain one, both to loopback receivers, in one run:
// each round sends the same frame through both (in turns, first one then the other), timed
// apart, and the ratio of the sums is the figure (sealed / plain; the aim is at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "base/bench/bench_support.h"
#include "transport/udp_highway.h"
#include "transport/udp_sealed_link.h"

namespace qrc {
namespace {

struct Receiver {
  int fd;
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int rcv = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  void Send(int port, std::span<const std::uint8_t> d) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

// A transport made up by its viewer's keep-alive (sealed for a sealed one), and the viewer's
// socket drained.
struct Path {
  Path(sharedUDPMux& mux, std::uint32_t id, std::optional<UdpSealKey> key) {
    UdpHighway::Options o;
    o.seal = key;
    h = UdpHighway::Create(id, nullptr, &mux, o);
    const std::uint8_t ka[8] = {'Q', 'V', 'U', 'P', static_cast<std::uint8_t>(id >> 24),
                                static_cast<std::uint8_t>(id >> 16),
                                static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    if (key) {
      SealedSender s(*key, SealDirection::kToAgent, id, 0);
      rx.Send(mux.Port(), s.SealOne(ka));
    } else {
      rx.Send(mux.Port(), ka);
    }
    while (!h->IsActive()) std::this_thread::yield();
    drain = std::make_unique<bench::Drain>(rx.fd);
  }
  ~Path() { h->Close(); }
  Receiver rx;
  std::shared_ptr<UdpHighway> h;
  std::unique_ptr<bench::Drain> drain;
};

void BM_SealedSendFrameAgainstPlain(benchmark::State& state) {
  sharedUDPMux mux(0);
  Path plain(mux, 1, std::nullopt);
  Path sealed(mux, 2, UdpSealKey::Random());
  const std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x42);
  using Clock = std::chrono::steady_clock;
  Clock::duration plainTime{}, sealedTime{};
  auto timed = [&](Path& p, Clock::duration& sum) {
    const auto t0 = Clock::now();
    if (!p.h->SendFrame(frame, false, true)) state.SkipWithError("send failed");
    sum += Clock::now() - t0;
  };
  bool sealedFirst = false;
  for (auto _ : state) {
    // Each goes first every other round, so that neither always finds the caches warm.
    if (sealedFirst) timed(sealed, sealedTime);
    timed(plain, plainTime);
    if (!sealedFirst) timed(sealed, sealedTime);
    sealedFirst = !sealedFirst;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = std::chrono::duration<double, std::micro>(plainTime).count() / n;
  state.counters["sealed_us"] = std::chrono::duration<double, std::micro>(sealedTime).count() / n;
  state.counters["sealed_per_plain"] =
      std::chrono::duration<double>(sealedTime).count() /
      std::max(1e-12, std::chrono::duration<double>(plainTime).count());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}
// A picture of 30 KB (a 1080p P picture at 8 Mbit/s), and a 200 KB key picture.
BENCHMARK(BM_SealedSendFrameAgainstPlain)->Arg(30 * 1000)->Arg(200 * 1000);

}  // namespace
}  // namespace qrc
