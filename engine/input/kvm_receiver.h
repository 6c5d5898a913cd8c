#pragma once

// The KVM receiver injector: one per link, the receiver helper (a Mutter RemoteDesktop session
// driven by one text line per event) where it runs, else the engine's injection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/unique_fd.h"
#include "base/worker.h"
#include "engine/engine_linux.h"
#include "engine/input/key_tables.h"

namespace qrc {

// A rectangle of desktop pixels; MaxX and MaxY are exclusive.
struct kvmBounds {
  std::int64_t MinX = 0;
  std::int64_t MinY = 0;
  std::int64_t MaxX = 0;
  std::int64_t MaxY = 0;
  bool operator==(const kvmBounds&) const = default;
};
nlohmann::json ToJSON(const kvmBounds& b);

// The most clipboard text read, written, offered or cached.
inline constexpr std::size_t kKVMClipboardLimit = 131072;

// ---- the receiver injector ----

// Whatever a link injects through: the receiver helper or the engine. Calls come under the
// link's lock.
class KVMInjector {
 public:
  virtual ~KVMInjector() = default;
  // code: 1 relative motion, 2 button press, 3 button release, 6 wheel; button 0 left, 1 right,
  // 2 middle.
  virtual void SendMouseRel(int code, int button, std::int64_t dx, std::int64_t dy,
                            std::int64_t wheel) = 0;
  virtual void SendMouseMove(std::int64_t dx, std::int64_t dy, std::int64_t x, std::int64_t y,
                             const kvmBounds& b) = 0;
  virtual void SetCursorPosPx(std::int64_t x, std::int64_t y, const kvmBounds& b) = 0;
  virtual void HideReceiverCursor(const std::string& edge, const kvmBounds& b, double pos) = 0;
  virtual void SendKeyRaw(std::int64_t vk, std::int64_t evdev, const std::string& name,
                          bool down) = 0;
  // The desktop key SendKeyRaw presses or releases for these codes and name (keyIdForEvdev,
  // keyIdForName), "" when it would inject nothing. By default the receiver helper's: the
  // code where there is one, else the keysym of the name.
  virtual std::string KeyId(std::int64_t vk, std::int64_t evdev, const std::string& name,
                            bool down);
  virtual bool SetClipboard(const std::string& text) = 0;
  virtual void Close() = 0;
};

// What the engine offers when no helper runs; null members do nothing.
struct KVMEngineFallback {
  std::function<void(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                     std::int64_t steps)>
      mouseRel;
  std::function<bool(std::string_view line)> xdotoolLine;  // set only when xdotool can run
  // The inbound status file's writer (the link's, kvm_linux); none: nothing is written.
  std::function<void(bool active)> setInboundLock;
};
// The process-wide engine's injection, or nothing without an engine.
KVMEngineFallback EngineFallback(NativeEngine* engine);

// The receiver helper's ready line: which modes it offers.
struct KVMReadyLine {
  bool ready = false;
  bool absMode = false;
  bool clipMode = false;
};
KVMReadyLine ParseKVMReadyLine(std::string_view text);

// The helper's environment: the agent's without what would make the system's Python load a
// bundle's modules or libraries, with a bundle's saved library path restored.
std::vector<std::string> KVMHelperEnv(const std::vector<std::string>& env);

// One per link: the receiver helper where it runs (one text line per event), else the engine.
class kvmReceiverInput final : public KVMInjector {
 public:
  using LineSink = std::function<bool(const std::string& line)>;

  // Without helper: everything goes to `fallback`.
  explicit kvmReceiverInput(KVMEngineFallback fallback) : fallback_(std::move(fallback)) {}
  // With a helper reached through `sink` (tests).
  kvmReceiverInput(LineSink sink, KVMReadyLine modes, KVMEngineFallback fallback);
  ~kvmReceiverInput() override;

  // Whether the link started with a helper. Fixed at start: a helper given up later (it took
  // no input) fails the writes that follow, rather than switching the link to the engine.
  bool HasHelper();
  bool AbsMode() const { return absMode_; }
  bool ClipMode() const { return clipMode_; }

  // Writes one line and its line feed; true when written.
  bool sendLine(std::string_view line);

  void SendMouseRel(int code, int button, std::int64_t dx, std::int64_t dy,
                    std::int64_t wheel) override;
  void SendMouseMove(std::int64_t dx, std::int64_t dy, std::int64_t x, std::int64_t y,
                     const kvmBounds& b) override;
  void SetCursorPosPx(std::int64_t x, std::int64_t y, const kvmBounds& b) override;
  void HideReceiverCursor(const std::string& edge, const kvmBounds& b, double pos) override;
  void SendKeyRaw(std::int64_t vk, std::int64_t evdev, const std::string& name, bool down) override;
  std::string KeyId(std::int64_t vk, std::int64_t evdev, const std::string& name,
                    bool down) override;
  bool SetClipboard(const std::string& text) override;
  void Close() override;

 private:
  friend std::shared_ptr<kvmReceiverInput> StartKVMReceiverInput(
      std::string_view program, std::chrono::milliseconds readyWait, KVMEngineFallback fallback);

  // The helper's standard error, kept (its last bytes) for the failure line.
  struct ErrTail {
    std::mutex mu;
    std::string text;
  };

  KVMEngineFallback fallback_;
  std::mutex mu_;  // guards the helper, its writer and the sink; serialises lines
  std::unique_ptr<Process> cmd_;
  UniqueFd stdin_;
  LineSink sink_;
  Worker errReader_;
  std::shared_ptr<ErrTail> errTail_;
  std::atomic<bool> helper_{false};
  bool absMode_ = false;
  bool clipMode_ = false;
};

// A new injector: with the receiver helper `program` running on a Wayland session when it
// reports ready within `readyWait`, else without (everything to `fallback`).
std::shared_ptr<kvmReceiverInput> StartKVMReceiverInput(std::string_view program,
                                                        std::chrono::milliseconds readyWait,
                                                        KVMEngineFallback fallback);

}  // namespace qrc
