#pragma once

// One KVM link's state and rules: edge crossing, motion, keys and buttons, clipboard, and how
// long the peer may stay silent. No network I/O: messages for the peer go to a send function.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/worker.h"
#include "engine/input/input_book.h"
#include "engine/monitors.h"
#include "kvm/kvm_linux.h"
#include "kvm/kvm_wire.h"
#include "peer/grant.h"
#include "peer/peer_registry.h"

namespace qrc {

// What a link needs from the process, and its timings (tests shorten or replace them).
struct KVMDeps {
  int udpPort = 0;      // the process-wide UDP port
  std::string version;  // the agent's, for the hello
  std::function<std::vector<MonitorInfo>()> monitors;
  std::function<std::shared_ptr<KVMInjector>()> acquireInjector;
  std::function<void(bool active)> setInboundLock = kvmSetInboundLock;
  // Looked at when a link starts: another user's status file is told in the log once.
  std::function<bool()> inboundLockForeign = kvmInboundLockForeign;
  std::function<std::string()> readClipboard = kvmReadClipboardText;
  std::function<void(std::string)> writeClipboard = kvmWriteClipboardText;
  std::chrono::milliseconds writeTimeout{8000};
  // Where the keys and buttons of every remote source are booked.
  InputBook* book = &ProcessInputBook();
  // Links admitted by a peer ticket are entered here, like sessions (none in tests).
  PeerSessionRegistry* registry = nullptr;
};

// The state of one link and its rules. Every entry takes the link lock.
class KVMLink {
 public:
  using Clock = std::chrono::steady_clock;
  using SendFunc = std::function<void(nlohmann::json msg)>;

  // A peer pings every second or two; these leave room for a few lost ones. Held keys and
  // buttons go first, so that a hung peer cannot keep them down while it is still awaited.
  static constexpr std::chrono::milliseconds kReleaseAfterSilence{3000};
  static constexpr std::chrono::milliseconds kEndAfterSilence{15000};

  struct Options {
    std::chrono::milliseconds leaveClipWait{25};
    std::chrono::milliseconds lateClipWait{900};
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Nothing heard from the peer (message, ping, datagram) for this long: what it holds is
    // released; for the longer one the link ends.
    std::chrono::milliseconds releaseAfterSilence = kReleaseAfterSilence;
    std::chrono::milliseconds endAfterSilence = kEndAfterSilence;
    // When the link's grant runs out (Unix seconds), if it has one.
    std::optional<std::int64_t> expiresAt;
    // Called once, from the link's watch task, when silence or expiry ends the link; it must
    // not wait (it closes the connection, which ends the read loop).
    std::function<void()> endLink;
    // How often the watch task looks at the clocks.
    std::chrono::milliseconds watchEvery{250};
  };

  KVMLink(std::shared_ptr<KVMInjector> injector, std::optional<PeerSessionGrant> grant,
          const KVMDeps& deps, SendFunc send, Options options);
  ~KVMLink();
  KVMLink(const KVMLink&) = delete;
  KVMLink& operator=(const KVMLink&) = delete;

  // The hello: monitors, bounds and, with a UDP port, the port and token.
  nlohmann::json Hello(int udpPort, const std::array<std::uint8_t, 8>& token);

  void OnText(std::string_view payload);
  void OnBinary(std::span<const std::uint8_t> frame);
  // An accumulated-motion report (UDP "M" or binary kind 5).
  void OnAccumulatedMotion(std::uint32_t gen, std::uint32_t seq, std::int32_t x, std::int32_t y);
  // The peer was heard from without a message (a UDP probe or ping).
  void NoteHeard();
  // The end of the link: COOLDOWN when active, every held button and key released, the
  // watch task stopped.
  void End();

  // Tests look at the state.
  struct Snapshot {
    bool active = false;
    std::string edge;
    std::int64_t x = 0, y = 0;
    std::int64_t push = 0;
    std::uint32_t gen = 0;
    std::size_t heldKeys = 0, heldButtons = 0;
    kvmBounds bounds;
  };
  Snapshot State();

 private:
  // Clipboard texts from the peer, set one after the other on a task of their own; a text
  // still waiting when a newer one comes is dropped (only the last one would stay anyway).
  struct ClipWriter {
    std::mutex mu;
    std::optional<std::string> pending;
    bool running = false;
  };
  // The clipboard read at a leave, shared with the tasks that finish it.
  struct ClipRead {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string text;
  };

  void handleMessage(const nlohmann::json& msg);
  void enterLocked(const KVMPacket& p, std::unique_lock<std::mutex>& lk);
  void motionLocked(std::int64_t dx, std::int64_t dy);
  void accumulatedLocked(std::uint32_t gen, std::uint32_t seq, std::int32_t x, std::int32_t y);
  void buttonLocked(int button, bool down);
  void wheelLocked(std::int64_t value);
  void keyLocked(std::int64_t vk, std::int64_t evdev, std::string name, bool down);
  void leaveLocked(double pos);
  void releaseAllLocked();
  void startClipboardWrite(std::string text);
  void signalRefresher();
  void watchLoop(std::stop_token stop);
  void watchClocks();

  const std::shared_ptr<KVMInjector> inj_;
  const std::optional<PeerSessionGrant> grant_;
  const KVMDeps deps_;
  const SendFunc send_;
  const Options opts_;

  std::mutex mu_;  // the link lock
  bool active_ = false;
  std::uint32_t gen_ = 0;
  kvmBounds bounds_;
  std::string edge_ = "left";
  std::int64_t x_ = 0, y_ = 0;
  std::int64_t push_ = 0;
  Clock::time_point enterTime_{}, lastRefresh_{};
  std::uint32_t lastSeq_ = 0;
  std::int32_t lastX_ = 0, lastY_ = 0;
  // What this link holds on the desktop, in the process-wide book (released through inj_).
  std::unique_ptr<InputBook::Source> input_;
  const std::shared_ptr<ClipWriter> clipWriter_ = std::make_shared<ClipWriter>();

  // Last time anything came from the peer (Clock ticks).
  std::atomic<Clock::rep> lastHeard_;
  std::atomic<bool> endCalled_{false};

  // The watch task: rewrites "ACTIVE" while the pointer moves here, and watches silence and
  // expiry. Status writes and changes of the flag go under statusMu_, so that a refresh that
  // read the flag before a leave cannot write "ACTIVE" after the leave's "COOLDOWN".
  std::mutex statusMu_;
  std::atomic<bool> refreshActive_{false};
  WakeSignal refreshDue_;
  Worker watcher_;
};

}  // namespace qrc
