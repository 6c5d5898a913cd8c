#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

#include "base/worker.h"
#include "transport/udp_pacer.h"
#include "transport/udp_repair.h"
#include "transport/udp_sealed_link.h"

namespace qrc {

inline constexpr std::size_t kUDPFragmentPayload = 1320;
inline constexpr std::size_t kUDPFragmentHeader = 16;
inline constexpr std::size_t kUDPMaxFragments = 600;
inline constexpr std::size_t kUDPParityGroup = 8;
// Repair (a viewer that asked for it): what the agent keeps for resending, and what one NACK
// and one second of NACKs may make it resend.
inline constexpr std::size_t kUDPHistoryBytes = std::size_t{4} << 20;
inline constexpr std::chrono::milliseconds kUDPHistoryAge{500};
inline constexpr std::size_t kUDPResendPerNack = 64;
inline constexpr double kUDPResendPerSecond = 2000;
inline constexpr double kUDPResendBurst = 600;
// With a pace set, resends take at most this share of it, in bursts of a tenth of a second of
// that: when the loss comes from a queue the stream overran, resending all of it overruns it
// further (the rate control cuts meanwhile); a fifth was too little to mend the pictures such
// a queue lost while the rate came down.
inline constexpr double kUDPResendShareOfPace = 0.5;
// Receiver reports closer together than this are ignored.
inline constexpr std::chrono::milliseconds kUDPReportSpacing{50};

// What one receiver report says of the path, for the session's rate control. Zero: unknown.
struct PathReport {
  std::uint64_t deliveredBps = 0;
  std::uint32_t rttMs = 0;
  double lossFraction = 0;       // data fragments lost before any repair
  std::int32_t delayTrendMs = 0;  // one-way delay above its lowest of the last 5 s
};

class UdpHighway;

using KVMKey = std::array<std::uint8_t, 8>;
// Called on the receive thread with a view into its buffer: copy what you keep. It must not
// block, since every transport's keep-alives wait behind it. A handler taken from the table
// just before UnregisterKVM may still run once after it returns.
using kvmUDPHandler = std::function<void(std::uint8_t kind, std::span<const std::uint8_t> datagram,
                                         const sockaddr_in& from)>;

// The process-wide UDP socket and its demultiplexer: keep-alives go to the session transport
// named by their session id, KVM datagrams to the handler named by their 8-byte key. The
// receive thread looks up under the table lock and calls after releasing it; for a transport
// it only records the keep-alive and answers it, and never runs session code.
class sharedUDPMux {
 public:
  // Binds 0.0.0.0:`port`, else a port the system chooses, else works without a socket.
  explicit sharedUDPMux(int port);
  // Stops the receive thread and lets go of the registered transports; the process-wide one is
  // never destroyed.
  ~sharedUDPMux();
  sharedUDPMux(const sharedUDPMux&) = delete;
  sharedUDPMux& operator=(const sharedUDPMux&) = delete;

  bool HasSocket() const { return fd_ >= 0; }
  int Port() const { return port_; }
  int Fd() const { return fd_; }

  // A later registration under the same id replaces the earlier one.
  void RegisterHighway(std::uint32_t sessionID, std::shared_ptr<UdpHighway> h);
  // With `only`, the entry is removed only while it is that transport, so that a transport
  // going away never takes a newer one's registration with it.
  void UnregisterHighway(std::uint32_t sessionID, const UdpHighway* only = nullptr);
  void RegisterKVM(const KVMKey& key, kvmUDPHandler handler);
  void UnregisterKVM(const KVMKey& key);
  // One datagram on the shared socket, never waiting (the receive thread answers with it: a
  // full send buffer drops the answer); returns the bytes sent or an error.
  std::size_t WriteToUDP(std::span<const std::uint8_t> datagram, const sockaddr_in& to,
                         std::error_code& ec);

 private:
  void readLoop(std::stop_token stop);

  int fd_ = -1;
  int port_ = 0;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<UdpHighway>> highways_;
  std::map<KVMKey, std::shared_ptr<kvmUDPHandler>> kvmHooks_;
  Worker reader_;
};

// The process-wide demultiplexer, created on first use on `port` (the process-wide UDP port;
// later calls name the same port, and the first one decides).
sharedUDPMux& getSharedUDPMux(int port);

// A session's UDP media path: up while the viewer's keep-alives keep coming, carrying media
// packets as fragments of 1320 bytes with one XOR parity fragment per group of eight.
//
// Threads: each transport has one thread of its own (the down check on the shared socket, the
// receive loop on an own socket), and that thread alone calls the state handler. It holds the
// transport only by a weak pointer between rounds, so the last reference may go anywhere,
// the handler included; the destructor then detaches the thread, which touches nothing of the
// transport afterwards.
class UdpHighway : public std::enable_shared_from_this<UdpHighway> {
 public:
  // Called with true when keep-alives start and false when they stop, alternating, never after
  // Close has returned. It runs on the transport's thread holding only this transport's report
  // lock, so it must not block (queue and return); it may call this transport's Close.
  using StateHandler = std::function<void(bool up)>;
  // Called with each receiver report that was taken, on the thread that received it (the
  // shared socket's, or the transport's own), under this transport's report-handler lock only:
  // it must not block. Never called after Close has returned.
  using ReportHandler = std::function<void(const PathReport&)>;
  using Clock = std::chrono::steady_clock;
  struct RepairFigures {
    std::uint64_t resent = 0;       // fragments sent again
    std::uint64_t nacks = 0;        // NACKs taken
    std::uint64_t refused = 0;      // repair datagrams dropped (stranger, malformed, too many)
    std::uint64_t reports = 0;      // reports taken
  };

  struct Options {
    std::chrono::milliseconds tick{500};      // how often the down state is looked for
    std::chrono::milliseconds timeout{6500};  // keep-alive age that counts as down
    // A sealed session's key: every datagram either way is sealed (udp_sealed_link.h), and
    // anything for this session that does not open is dropped and counted.
    std::optional<UdpSealKey> seal;
  };

  // On `mux`'s socket when it has one, else on an own socket, else without any (never up).
  static std::shared_ptr<UdpHighway> Create(std::uint32_t sessionID, StateHandler onStateChange,
                                            sharedUDPMux* mux, Options options);
  ~UdpHighway();

  // Sends one media packet; true only when every datagram of it was sent.
  bool SendFrame(std::span<const std::uint8_t> packet, bool audio, bool key);
  bool IsActive() const;
  // The pace of this transport's media, bits per second (0: unpaced): the writer waits
  // between bursts of a frame so that they leave no faster than this, resends included. The
  // parity of the moment is paced on top of it, since it takes room on the path beside the
  // pictures (a quarter or half again at the strong settings).
  void SetPaceRate(std::uint64_t bps);
  std::uint64_t PaceRate() const { return pacer_.Rate(); }
  // Repair for this transport's viewer, which asked for it: video fragments are kept for
  // resending, NACKs and receiver reports from the viewer's address are taken, the parity
  // follows the loss the reports tell, and each report goes to `onReport`. Once, before or
  // after the viewer's first keep-alive.
  void EnableRepair(ReportHandler onReport);
  bool RepairEnabled() const { return repair_.load(std::memory_order_acquire); }
  ParityMode Parity() const { return static_cast<ParityMode>(parityMode_.load()); }
  // A probe of the path for the rate control: while on, a repair viewer's frames carry one
  // parity per two fragments (paced with them), a third more on the wire, whatever the loss.
  void SetProbe(bool on) { probe_.store(on); }
  RepairFigures Figures() const;
  bool Sealed() const { return seal_ != nullptr; }
  // What a sealed session dropped (nothing for any other).
  std::optional<SealDrops> SealDropCounts() const;
  // Ends the transport and drops the state handler. Once it returns, the handler is not running
  // on another thread and will not be called again; called from inside the handler, the call in
  // progress simply finishes. Later calls do nothing.
  void Close();
  int Port() const { return port_; }
  std::uint32_t SessionID() const { return sessionID_; }

  // A keep-alive for this transport arrived on the shared socket from `from`: recorded and
  // answered here; the up report is left to the transport's thread.
  void onKeepalivePacket(const sockaddr_in& from);
  // A NACK or receiver report for this transport arrived from `from`, on the thread that
  // receives for it (never two at once): taken only from the viewer's own address.
  void onRepairDatagram(std::span<const std::uint8_t> datagram, const sockaddr_in& from);
  // A sealed datagram for this transport arrived from `from`, on the thread that receives for
  // it: opened, then taken as the keep-alive, NACK or report inside; dropped when it does not
  // open (or this transport is not sealed).
  void onSealedDatagram(std::span<const std::uint8_t> datagram, const sockaddr_in& from);

 private:
  UdpHighway(std::uint32_t sessionID, StateHandler onStateChange, Options options)
      : sessionID_(sessionID),
        opts_(options),
        seal_(options.seal ? std::make_unique<AgentSeal>(*options.seal, sessionID) : nullptr),
        onStateChange_(std::move(onStateChange)) {
    opts_.seal.reset();  // the key lives in the seal alone
  }
  static void timeoutLoop(const std::weak_ptr<UdpHighway>& weak, WakeSignal& kick,
                          std::chrono::milliseconds tick, std::stop_token stop);
  static void rxLoop(const std::weak_ptr<UdpHighway>& weak, int fd, std::uint32_t sessionID,
                     std::chrono::milliseconds tick, std::stop_token stop);
  void checkSharedState();
  void report(bool up);
  void sendAck(const sockaddr_in& to);
  void takeKeepalive(const sockaddr_in& from);
  void takeRepair(std::span<const std::uint8_t> d, const sockaddr_in& from);
  // An answer from the receiving thread, sealed for a sealed session; never waits.
  void sendReply(std::span<const std::uint8_t> d, const sockaddr_in& to);
  // Opens a sealed session's datagram on the receiving thread: the unsealed one, or empty.
  std::span<const std::uint8_t> openSealed(std::span<const std::uint8_t> d);
  // Counts an unsealed datagram for a sealed session (and logs the counts when due).
  void dropUnsealed();
  void takeNack(std::span<const std::uint8_t> d, const sockaddr_in& to);
  void takeReport(std::span<const std::uint8_t> d, const sockaddr_in& to);
  // State of the repair datagrams' receiver: only the one thread that receives for this
  // transport touches it, after EnableRepair has published it.
  struct RepairRx {
    double tokens = kUDPResendBurst;
    Clock::time_point refilled{};
    Clock::time_point lastReport{};
    double loss = 0;  // smoothed share of data fragments lost before repair
    Clock::time_point weakerSince{};
    std::uint32_t minRtt = 0;  // the path's round trip without a queue, learnt again every 10 s
    Clock::time_point minRttAt{};
    std::deque<std::pair<Clock::time_point, std::int32_t>> delays;  // the last 5 s
    std::vector<std::array<std::uint8_t, FragmentHistory::kSlotBytes>> scratch;
    std::vector<std::size_t> lengths;
    std::vector<iovec> iov;
    std::vector<mmsghdr> msgs;
  };

  const std::uint32_t sessionID_;
  Options opts_;
  // Set at construction: its media lane belongs to the sender (under sendMu_), its reply lane
  // and receiver to the one thread that receives for this transport.
  const std::unique_ptr<AgentSeal> seal_;
  int fd_ = -1;  // the shared socket (not ours to close) or our own
  sharedUDPMux* mux_ = nullptr;
  int port_ = 0;
  // The shared socket's keep-alives turned the transport up; shared with the transport's
  // thread, which may outlive it.
  const std::shared_ptr<WakeSignal> kick_ = std::make_shared<WakeSignal>();

  mutable std::mutex mu_;
  std::optional<sockaddr_in> peer_;
  Clock::time_point lastKeepalive_{};
  bool wasActive_ = false;

  // Held while the handler runs: keeps reports in order and alternating, and lets Close wait
  // for one in progress. No other transport ever takes it.
  std::mutex reportMu_;
  StateHandler onStateChange_;
  bool reported_ = false;
  std::atomic<std::thread::id> reporter_{};  // the thread inside the handler, if any

  std::mutex sendMu_;
  UdpPacer pacer_;
  // The pace asked for and the parity group it was last set for (0: none), changed together
  // under paceMu_ (held only around the pacer's own lock), so that a new rate and a new
  // parity arriving at once from two threads leave the pace of both.
  void repaceLocked();
  std::mutex paceMu_;
  std::uint64_t paceBase_ = 0;
  std::atomic<std::size_t> pacedGroup_{8};
  std::uint32_t frameID_ = 0;
  std::vector<std::array<std::uint8_t, kUDPFragmentHeader>> headers_;
  std::vector<std::array<std::uint8_t, kUDPFragmentPayload>> parity_;

  // Repair: the history is written by the sender (under sendMu_, then histMu_) and read by the
  // receiving thread (histMu_ alone, copied out before anything is sent).
  std::atomic<bool> repair_{false};
  std::atomic<std::uint8_t> parityMode_{static_cast<std::uint8_t>(ParityMode::kEvery8)};
  std::atomic<bool> probe_{false};
  std::mutex histMu_;
  std::unique_ptr<FragmentHistory> history_;
  std::unique_ptr<RepairRx> rx_;
  std::mutex reportHandlerMu_;
  ReportHandler onReport_;
  std::atomic<std::uint64_t> resent_{0}, nacks_{0}, refused_{0}, reports_{0};

  std::atomic<bool> closed_{false};
  Worker worker_;  // its stop is the transport's Close
};

// With `seal`, a sealed session's transport.
std::shared_ptr<UdpHighway> NewUdpHighway(std::uint32_t sessionID, int udpPort,
                                          UdpHighway::StateHandler onStateChange,
                                          std::optional<UdpSealKey> seal = std::nullopt);

// The address this machine would use towards the Internet, or "127.0.0.1".
std::string getLanIPv4();

}  // namespace qrc
