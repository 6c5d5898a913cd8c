#include "vdd/vdd_count.h"

#include <thread>

#include "base/process.h"

namespace qrc {
namespace {

std::mutex gModeMu;
DesiredVDDMode gMode;
std::mutex gSettleMu;
VDDSettleTimes gSettle;

VDDSettleTimes settle() {
  std::lock_guard lk(gSettleMu);
  return gSettle;
}

// The state after an attempt, whether it changed anything or not.
VDDStatus freshStatus(NativeEngine* engine) {
  invalidateVirtualDisplayStatus();
  const auto monitors = engine ? engine->ListMonitors() : ListMonitorsFromTools();
  return DetectVirtualDisplayDriver(static_cast<int>(monitors.size()));
}

void settleAfterChange(NativeEngine* engine, std::chrono::milliseconds pause) {
  if (engine) engine->invalidateMonitorCache();
  invalidateVirtualDisplayStatus();
  std::this_thread::sleep_for(pause);
}

// Runs a desktop tool; failed with the run's failure text.
Status runTool(const std::string& program, const std::vector<std::string>& args) {
  const auto r = RunCapture({program, args}, DesktopToolDeadline());
  if (r.Ok()) return {};
  return Status::Error(r.Failure());
}
// A tool whose failure changes nothing: the steps after it show whether the change took.
void runToolAnyway(const std::string& program, const std::vector<std::string>& args) {
  static_cast<void>(runTool(program, args));
}

const std::vector<std::string> kX11Modeline = {"173.00", "1920", "2048", "2248",   "2576",  "1080",
                                               "1083",   "1088", "1120", "-hsync", "+vsync"};
constexpr const char* kX11ModeName = "Quelvor_1920x1080_60";

}  // namespace

void setVDDSettleTimes(VDDSettleTimes t) {
  std::lock_guard lk(gSettleMu);
  gSettle = t;
}

void SetVirtualDisplayDesiredMode(std::int64_t w, std::int64_t h, bool portrait) {
  if (w < 1 || h < 1) {
    w = portrait ? 1080 : 1920;
    h = portrait ? 1920 : 1080;
  }
  if ((portrait && w > h) || (!portrait && w < h)) std::swap(w, h);
  w = std::clamp<std::int64_t>(w, 640, 3840) & ~std::int64_t{1};
  h = std::clamp<std::int64_t>(h, 480, 3840) & ~std::int64_t{1};
  std::lock_guard lk(gModeMu);
  gMode = {w, h, portrait};
}

DesiredVDDMode getDesiredVDDMode() {
  std::lock_guard lk(gModeMu);
  return gMode;
}

std::mutex& VddOperationMutex() {
  static std::mutex mu;
  return mu;
}

// Polls rather than using a timed mutex: the thread sanitizer does not see timed locking.
std::unique_lock<std::mutex> TryLockVddOperations(std::chrono::milliseconds wait) {
  std::unique_lock op(VddOperationMutex(), std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!op.try_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return op;
}

VDDResult SetVirtualDisplayCount(std::int64_t wanted, NativeEngine* engine) {
  std::lock_guard op(VddOperationMutex());
  wanted = std::max<std::int64_t>(wanted, 0);
  const VDDSettleTimes times = settle();

  if (hasGnomeMutterScreenCast()) {
    const auto mode = getDesiredVDDMode();
    const auto r = CallGnomeVDDDaemonLocked({{"cmd", "set"},
                                             {"count", std::min<std::int64_t>(wanted, 4)},
                                             {"w", mode.width},
                                             {"h", mode.height}});
    if (!r.ok()) return {freshStatus(engine), std::move(r).error()};
    settleAfterChange(engine, times.gnome);
    return {freshStatus(engine), {}};
  }

  if (auto [backend, names] = DetectWaylandHeadlessBackend(); !backend.empty()) {
    const bool hypr = backend == "hyprland";
    const auto target = static_cast<std::size_t>(std::min<std::int64_t>(wanted, 4));
    for (std::size_t n = names.size(); n < target; ++n) {
      const Status made = hypr ? runTool("hyprctl", {"output", "create", "headless"})
                               : runTool("swaymsg", {"create_output"});
      if (!made.ok()) {
        return {freshStatus(engine), Status::Error((hypr ? "hyprctl create headless failed: "
                                                         : "swaymsg create_output failed: ") +
                                                   made.message())};
      }
    }
    for (std::size_t i = names.size(); i > target; --i) {
      const std::string& name = names[i - 1];
      if (hypr) {
        runToolAnyway("hyprctl", {"output", "remove", name});
      } else {
        runToolAnyway("swaymsg", {"output", name, "unplug"});
      }
    }
    settleAfterChange(engine, times.wayland);
    return {freshStatus(engine), {}};
  }

  auto [outputs, anchor] = scanXrandrVirtualOutputs();
  if (outputs.empty()) {
    return {freshStatus(engine), Status::Error("no dynamic xrandr VIRTUAL outputs available; VKMS "
                                               "virtual display is managed by kernel")};
  }
  const auto k = static_cast<std::size_t>(
      std::min<std::int64_t>(wanted, static_cast<std::int64_t>(outputs.size())));
  std::vector<std::string> newmode = {"--newmode", kX11ModeName};
  newmode.insert(newmode.end(), kX11Modeline.begin(), kX11Modeline.end());
  runToolAnyway("xrandr", newmode);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    if (i < k) {
      runToolAnyway("xrandr", {"--addmode", o.Name, kX11ModeName});
      std::vector<std::string> args = {"--output", o.Name, "--mode", kX11ModeName};
      if (!anchor.empty()) args.insert(args.end(), {"--right-of", anchor});
      if (Status enabled = runTool("xrandr", args); !enabled.ok()) {
        return {freshStatus(engine),
                Status::Error("xrandr enable " + o.Name + " failed: " + enabled.message())};
      }
      anchor = o.Name;
    } else if (o.Connected) {
      runToolAnyway("xrandr", {"--output", o.Name, "--off"});
    }
  }
  settleAfterChange(engine, times.x11);
  return {freshStatus(engine), {}};
}

bool ConfigureVirtualDisplayMode(std::int64_t width, std::int64_t height, bool portrait,
                                 NativeEngine* engine) {
  SetVirtualDisplayDesiredMode(width, height, portrait);
  if (!hasGnomeMutterScreenCast()) return false;
  std::lock_guard op(VddOperationMutex());
  if (getActiveGnomeVirtualMonitors().empty()) return false;
  const auto mode = getDesiredVDDMode();
  if (!CallGnomeVDDDaemonLocked({{"cmd", "configure"}, {"w", mode.width}, {"h", mode.height}})
           .ok()) {
    return false;
  }
  settleAfterChange(engine, settle().configure);
  return true;
}

}  // namespace qrc
