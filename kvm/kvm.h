#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/monitors.h"
#include "http/http.h"
#include "kvm/kvm_linux.h"
#include "peer/grant.h"

namespace qrc {

// What a link needs from the process, and its timings (tests shorten or replace them).
struct KVMDeps {
  int udpPort = 0;      // the process-wide UDP port
  std::string version;  // the agent's, for the hello
  std::function<std::vector<MonitorInfo>()> monitors;
  std::function<std::shared_ptr<KVMInjector>()> acquireInjector;
  std::function<void(bool active)> setInboundLock = kvmSetInboundLock;
  std::function<std::string()> readClipboard = kvmReadClipboardText;
  std::function<void(std::string)> writeClipboard = kvmWriteClipboardText;
  std::chrono::milliseconds writeTimeout{8000};
};
// The process-wide engine's monitors and the receiver injector of kvm_linux.
KVMDeps defaultKVMDeps(int udpPort, std::string version);

// Everything the handler answers on "/api/remote/kvm" and "/api/vexa/remote/kvm", after
// admission: a peer without input is refused with 403 "input_permission_required"; otherwise
// the connection becomes the link's WebSocket until it ends.
void handleRemoteKVM(http::ResponseWriter& w, http::Request& r,
                     std::optional<PeerSessionGrant> grant, const KVMDeps& deps);

// The bounds of a monitor list: the union of their rectangles (logical sizes where known).
kvmBounds computeKVMVirtualBounds(const std::vector<MonitorInfo>& monitors);

// Where a crossing by `edge` at fraction `pos` enters `b`; `edge` is normalised in place.
struct KVMEntry {
  std::string edge;
  std::int64_t x = 0, y = 0;
};
KVMEntry kvmEntryPoint(std::string_view edge, double pos, const kvmBounds& b);

// A UDP datagram of the link: prefix "QVK", kind, token, and for motion the generation,
// sequence and position.
struct KVMDatagram {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 8> token{};
  std::uint32_t gen = 0, seq = 0;
  std::int32_t x = 0, y = 0;
};
std::optional<KVMDatagram> parseKVMDatagram(std::span<const std::uint8_t> d);
// The 12-byte answer to a probe ('A') or a ping ('P').
std::array<std::uint8_t, 12> kvmDatagramReply(std::uint8_t kind,
                                              const std::array<std::uint8_t, 8>& token);

// The state of one link and its rules: edge crossing, motion, keys and buttons, clipboard. It
// never does network I/O: messages for the peer go to `send`. Every entry takes the link lock.
class KVMLink : public std::enable_shared_from_this<KVMLink> {
 public:
  using Clock = std::chrono::steady_clock;
  using SendFunc = std::function<void(nlohmann::json msg)>;

  struct Options {
    std::chrono::milliseconds leaveClipWait{25};
    std::chrono::milliseconds lateClipWait{900};
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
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
  // The end of the link: COOLDOWN when active, every held button and key released, the
  // refresher stopped.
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
  struct HeldKey {
    std::int64_t vk = 0, evdev = 0;
    std::string name;
  };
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
  void enterLocked(const nlohmann::json& msg, std::unique_lock<std::mutex>& lk);
  void motionLocked(std::int64_t dx, std::int64_t dy);
  void accumulatedLocked(std::uint32_t gen, std::uint32_t seq, std::int32_t x, std::int32_t y);
  void buttonLocked(int button, bool down);
  void wheelLocked(std::int64_t value);
  void keyLocked(std::int64_t vk, std::int64_t evdev, std::string name, bool down);
  void leaveLocked(double pos);
  void releaseAllLocked();
  void startClipboardWrite(std::string text);
  void signalRefresher();
  void refresherLoop();
  bool dropsSecureAttention(const HeldKey& key) const;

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
  std::map<int, bool> heldButtons_;
  std::map<std::string, HeldKey> heldKeys_;
  const std::shared_ptr<ClipWriter> clipWriter_ = std::make_shared<ClipWriter>();

  // The status refresher: rewrites "ACTIVE" while the pointer moves here. Status writes and
  // changes of the flag go under statusMu_, so that a refresh that read the flag before a
  // leave cannot write "ACTIVE" after the leave's "COOLDOWN".
  std::mutex statusMu_;
  std::atomic<bool> refreshActive_{false};
  std::mutex refMu_;
  std::condition_variable refCv_;
  bool refPending_ = false, refStop_ = false;
  std::thread refresher_;
};

}  // namespace qrc
