// The shared UDP port and the viewer's reassembler. Datagrams from the input go to a real
// demultiplexer over loopback (keep-alives for a registered session, KVM datagrams for a
// registered key, NACKs and receiver reports for a session that takes repair, anything else)
// and, the same bytes, into a reassembler, the repair receiver and the repair parsers. A
// sealed session beside them takes its datagrams too, and a viewer's opener the same bytes:
// without the key nothing may open, and nothing may be answered.
//
// The KVM handler below only checks what the demultiplexer promises it; the link's own parsing
// of those datagrams is fuzzed by kvm_frame.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/big_endian.h"
#include "fuzz/fuzz_support.h"
#include "transport/udp_highway.h"
#include "transport/udp_reassembler.h"
#include "transport/udp_repair.h"
#include "transport/udp_sealed_link.h"

namespace {

using namespace std::chrono_literals;
using qrc::fuzz::Check;

constexpr std::uint32_t kSession = 0x00C0FFEE;
constexpr std::uint32_t kSealedSession = 0x005EA1ED;

qrc::UdpSealKey fuzzKey() {
  qrc::UdpSealKey k;
  k.key.fill(0x42);
  k.salt = {1, 2, 3, 4};
  return k;
}
constexpr qrc::KVMKey kKvmKey = {'f', 'u', 'z', 'z', '-', 'k', 'v', 'm'};
constexpr qrc::KVMKey kSyncKey = {'f', 'u', 'z', 'z', 's', 'y', 'n', 'c'};

void kvmDatagram(std::uint8_t kind, std::span<const std::uint8_t> d) {
  Check(d.size() >= 12 && d[0] == 'Q' && d[1] == 'V' && d[2] == 'K' && d[3] == kind,
        "KVM handler given a datagram the demultiplexer should have kept");
  Check(std::memcmp(d.data() + 4, kKvmKey.data(), 8) == 0, "KVM datagram for another key");
}

struct Rig {
  qrc::sharedUDPMux mux{0};
  std::shared_ptr<qrc::UdpHighway> highway;
  std::shared_ptr<qrc::UdpHighway> sealed;
  int client = -1;
  sockaddr_in to{};

  std::mutex mu;
  std::condition_variable cv;
  std::uint32_t synced = 0;

  Rig() {
    Check(mux.HasSocket(), "no UDP socket");
    highway = qrc::UdpHighway::Create(kSession, [](bool) {}, &mux, {});
    highway->EnableRepair([](const qrc::PathReport& r) {
      Check(r.lossFraction >= 0 && r.lossFraction <= 1, "loss share outside 0..1");
    });
    qrc::UdpHighway::Options o;
    o.seal = fuzzKey();
    sealed = qrc::UdpHighway::Create(kSealedSession, [](bool) {}, &mux, o);
    sealed->EnableRepair([](const qrc::PathReport&) { Check(false, "a sealed report taken unopened"); });
    mux.RegisterKVM(kKvmKey, [](std::uint8_t kind, std::span<const std::uint8_t> d,
                                const sockaddr_in&) { kvmDatagram(kind, d); });
    mux.RegisterKVM(kSyncKey,
                    [this](std::uint8_t, std::span<const std::uint8_t> d, const sockaddr_in&) {
                      if (d.size() < 16) return;
                      std::uint32_t n;
                      std::memcpy(&n, d.data() + 12, 4);
                      std::lock_guard lk(mu);
                      synced = n;
                      cv.notify_all();
                    });
    client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(mux.Port()));
  }

  void send(std::string_view d) {
    ::sendto(client, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Returns once the receive thread has handled everything sent before.
  void sync() {
    static std::uint32_t counter = 0;
    const std::uint32_t n = ++counter;
    std::string d = "QVK";
    d += '\0';
    d.append(reinterpret_cast<const char*>(kSyncKey.data()), 8);
    d.append(reinterpret_cast<const char*>(&n), 4);
    send(d);
    std::unique_lock lk(mu);
    Check(cv.wait_for(lk, 20s, [&] { return synced == n; }), "demultiplexer stopped receiving");
  }

  // Answers to keep-alives (and echoes of reports): each one names the session. No frame is
  // ever sent, so no NACK may bring anything back.
  void drainAcks() {
    char buf[2048];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return;
      if (n == 12 && std::memcmp(buf, "QVE\x01", 4) == 0) {
        Check(qrc::ParseEcho({reinterpret_cast<const std::uint8_t*>(buf), 12}, kSession).has_value(),
              "echo for another session");
        continue;
      }
      Check(n == 8 && std::memcmp(buf, "QVOK", 4) == 0, "malformed keep-alive answer");
      const std::uint32_t id = qrc::ReadBigEndian32(reinterpret_cast<const std::uint8_t*>(buf) + 4);
      Check(id == kSession, "keep-alive answer for another session");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;  // the receive thread lives as long as the process
  qrc::fuzz::ByteReader in(data, size);
  const bool viaSocket = in.Byte() & 1;
  qrc::UdpReassembler reassembler;
  qrc::RepairReceiver receiver(kSession);
  qrc::SealedReceiver opener(fuzzKey(), qrc::SealDirection::kToViewer, kSealedSession);
  auto now = std::chrono::steady_clock::now();
  while (!in.Empty()) {
    std::string d(in.Take(in.U16() % 1600));
    // Most datagrams are steered to what the receivers know, so that the fuzzer reaches past
    // the first bytes; the mode byte leaves the rest as they came.
    const std::uint8_t steer = in.Byte();
    if (d.size() >= 12 && (steer & 3) == 1) {
      d.replace(0, 3, "QVK");
      d.replace(4, 8, reinterpret_cast<const char*>(kKvmKey.data()), 8);
    } else if (d.size() >= 8 && (steer & 3) == 2) {
      d.replace(0, 8, "QVUP\x00\xC0\xFF\xEE", 8);
    } else if (d.size() >= 16 && (steer & 3) == 3) {
      d[0] = 'Q', d[1] = 'V', d[2] = static_cast<char>(1 + (steer >> 7));
    } else if (d.size() >= 8 && (steer & 15) == 8) {
      d.replace(0, 8, "QVZ\x01\x00\x5E\xA1\xED", 8);
    } else if (d.size() >= 8 && (steer & 7) == 4) {
      d.replace(0, 8, (steer & 8) ? "QVN\x01\x00\xC0\xFF\xEE" : "QVR\x01\x00\xC0\xFF\xEE", 8);
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    // What parses is canonical: encoding it again gives the same bytes.
    if (const auto nack = qrc::ParseNack(bytes)) {
      Check(nack->count >= 1 && nack->count <= qrc::kMaxNackEntries, "NACK entry count out of bounds");
      const auto again = qrc::EncodeNack(nack->session, std::span(nack->entries).first(nack->count));
      Check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()), "NACK not canonical");
    }
    if (const auto report = qrc::ParseReport(bytes)) {
      const auto again = qrc::EncodeReport(*report);
      Check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()), "report not canonical");
    }
    now += std::chrono::milliseconds(steer >> 4);
    receiver.Add(bytes, now, 1000);
    for (const auto& nack : receiver.Poll(now)) {
      Check(qrc::ParseNack(nack).has_value(), "the receiver made a NACK the agent refuses");
    }
    while (receiver.Next()) {
    }
    Check(receiver.Tracked() <= qrc::RepairReceiver::kMaxGap + 1, "repair receiver tracks without bound");
    Check(opener.Open(bytes).empty(), "a datagram opened without the key");
    if (viaSocket) rig->send(d);
    if (auto f = reassembler.Add({reinterpret_cast<const std::uint8_t*>(d.data()), d.size()})) {
      Check(f->bytes.size() <= std::size_t{0xFFFF} * 1600, "frame larger than its fragments");
    }
    Check(reassembler.Incomplete() <= 33, "reassembler keeps frames outside its window");
  }
  if (viaSocket) {
    rig->sync();
    rig->drainAcks();
  }
  return 0;
}
