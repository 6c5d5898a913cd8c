#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qrc {

inline constexpr std::size_t kUDPFragmentPayload = 1320;
inline constexpr std::size_t kUDPFragmentHeader = 16;
inline constexpr std::size_t kUDPMaxFragments = 600;
inline constexpr std::size_t kUDPParityGroup = 8;

class UdpHighway;

using KVMKey = std::array<std::uint8_t, 8>;
// Called on the receive thread with a view into its buffer: copy what you keep.
using kvmUDPHandler = std::function<void(std::uint8_t kind, std::span<const std::uint8_t> datagram,
                                         const sockaddr_in& from)>;

// The process-wide UDP socket and its demultiplexer: keep-alives go to the session transport
// named by their session id, KVM datagrams to the handler named by their 8-byte key.
class sharedUDPMux {
 public:
  // Binds 0.0.0.0:`port`, else a port the system chooses, else works without a socket.
  explicit sharedUDPMux(int port);
  // Stops the receive thread; the process-wide one is never destroyed.
  ~sharedUDPMux();
  sharedUDPMux(const sharedUDPMux&) = delete;
  sharedUDPMux& operator=(const sharedUDPMux&) = delete;

  bool HasSocket() const { return fd_ >= 0; }
  int Port() const { return port_; }
  int Fd() const { return fd_; }

  void RegisterHighway(std::uint32_t sessionID, std::shared_ptr<UdpHighway> h);
  void UnregisterHighway(std::uint32_t sessionID);
  void RegisterKVM(const KVMKey& key, kvmUDPHandler handler);
  void UnregisterKVM(const KVMKey& key);
  // One datagram on the shared socket; returns the bytes sent or an error.
  std::size_t WriteToUDP(std::span<const std::uint8_t> datagram, const sockaddr_in& to,
                         std::error_code& ec);

 private:
  void readLoop();

  int fd_ = -1;
  int port_ = 0;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<UdpHighway>> highways_;
  std::map<KVMKey, std::shared_ptr<kvmUDPHandler>> kvmHooks_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// The process-wide demultiplexer, created on first use on `port` (the process-wide UDP port;
// later calls name the same port, and the first one decides).
sharedUDPMux& getSharedUDPMux(int port);

// A session's UDP media path: up while the viewer's keep-alives keep coming, carrying media
// packets as fragments of 1320 bytes with one XOR parity fragment per group of eight.
class UdpHighway : public std::enable_shared_from_this<UdpHighway> {
 public:
  using StateHandler = std::function<void(bool up)>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds tick{500};      // how often the down state is looked for
    std::chrono::milliseconds timeout{6500};  // keep-alive age that counts as down
  };

  // On `mux`'s socket when it has one, else on an own socket, else without any (never up).
  static std::shared_ptr<UdpHighway> Create(std::uint32_t sessionID, StateHandler onStateChange,
                                            sharedUDPMux* mux, Options options);
  ~UdpHighway();

  // Sends one media packet; true only when every datagram of it was sent.
  bool SendFrame(std::span<const std::uint8_t> packet, bool audio, bool key);
  bool IsActive() const;
  void Close();
  int Port() const { return port_; }
  std::uint32_t SessionID() const { return sessionID_; }

  // A keep-alive for this transport arrived on the shared socket from `from`.
  void onKeepalivePacket(const sockaddr_in& from);

 private:
  UdpHighway(std::uint32_t sessionID, StateHandler onStateChange, Options options)
      : sessionID_(sessionID), onStateChange_(std::move(onStateChange)), opts_(options) {}
  void timeoutLoop();
  void rxLoop();
  void report(bool up);
  void sendAck(const sockaddr_in& to);

  const std::uint32_t sessionID_;
  const StateHandler onStateChange_;
  const Options opts_;
  int fd_ = -1;  // the shared socket (not ours to close) or our own
  sharedUDPMux* mux_ = nullptr;
  int port_ = 0;

  mutable std::mutex mu_;
  std::optional<sockaddr_in> peer_;
  Clock::time_point lastKeepalive_{};
  bool wasActive_ = false;
  std::condition_variable stopCv_;

  std::mutex reportMu_;  // keeps state reports in order and alternating
  bool reported_ = false;

  std::mutex sendMu_;
  std::uint32_t frameID_ = 0;
  std::vector<std::array<std::uint8_t, kUDPFragmentHeader>> headers_;
  std::vector<std::array<std::uint8_t, kUDPFragmentPayload>> parity_;

  std::atomic<bool> closed_{false};
  std::thread worker_;
};

std::shared_ptr<UdpHighway> NewUdpHighway(std::uint32_t sessionID, int udpPort,
                                          UdpHighway::StateHandler onStateChange);

// The address this machine would use towards the Internet, or "127.0.0.1".
std::string getLanIPv4();

}  // namespace qrc
