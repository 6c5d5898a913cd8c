#include "engine/engine_linux.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "engine/desktop_probes.h"

namespace qrc {
namespace {
std::atomic<NativeEngine*> gEngine{nullptr};

const char* yesNo(bool b) {
  return b ? "true" : "false";
}
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string findFFmpegBin() {
  return LookPath("ffmpeg");
}

NativeEngine::NativeEngine(Tools tools)
    : tools_(std::move(tools)), loaded_(!tools_.ffmpeg.empty() || !tools_.gstLaunch.empty()) {}

NativeEngine::~NativeEngine() {
  std::lock_guard lk(xdo_->xdoMu);
  if (xdo_->xdoCmd) xdo_->xdoCmd->Signal(SIGKILL);
}

NativeEngine* InitNativeEngine() {
  NativeEngine::Tools t;
  t.ffmpeg = findFFmpegBin();
  t.gstLaunch = LookPath("gst-launch-1.0");
  t.xdotool = LookPath("xdotool");
  t.ydotool = LookPath("ydotool");
  t.parec = LookPath("parec");
  // Lives until the process ends: sessions, captures and the signal watcher all use it.
  static std::mutex builtMu;
  static auto* built = new std::vector<std::unique_ptr<NativeEngine>>();
  NativeEngine* engine;
  {
    std::lock_guard lk(builtMu);
    engine = built->emplace_back(std::make_unique<NativeEngine>(t)).get();
  }
  LogLine(std::string("[NativeEngine/Linux] Ready (ffmpeg=") + yesNo(!t.ffmpeg.empty()) +
          ", gst=" + yesNo(!t.gstLaunch.empty()) + ", wayland=" + yesNo(IsWaylandSession()) +
          ", xdotool=" + yesNo(!t.xdotool.empty()) + ", ydotool=" + yesNo(!t.ydotool.empty()) +
          ", parec=" + yesNo(!t.parec.empty()) + ", DISPLAY=" + Quote(envOrEmpty("DISPLAY")) +
          ", WAYLAND=" + Quote(envOrEmpty("WAYLAND_DISPLAY")) + ")");
  gEngine.store(engine);
  return engine;
}

NativeEngine* Engine() {
  return gEngine.load();
}

void NativeEngine::Shutdown() {
  std::map<StreamHandle, StreamEntry> streams;
  {
    std::lock_guard lk(mu_);
    streams.swap(streams_);
  }
  // Outside the lock: a cancel function may wait for its helper to end.
  for (auto& [h, e] : streams) {
    if (e.cancel) e.cancel();
    if (e.process) e.process->Signal(SIGKILL);
  }
  stopXdotool();
  std::function<void()> hook;
  {
    std::lock_guard lk(hookMu_);
    hook = shutdownHook_;
  }
  if (hook) hook();
}

void NativeEngine::setShutdownHook(std::function<void()> hook) {
  std::lock_guard lk(hookMu_);
  shutdownHook_ = std::move(hook);
}

bool NativeEngine::SetPrivacy(bool enabled) {
  std::lock_guard lk(privacyMu_);
  privacy_ = enabled;
  return false;
}

bool NativeEngine::GetPrivacy() {
  std::lock_guard lk(privacyMu_);
  return privacy_;
}

void NativeEngine::setWaylandInput(std::shared_ptr<waylandPortalInput> input) {
  std::lock_guard lk(wlInMu_);
  wlIn_ = std::move(input);
}

void NativeEngine::clearWaylandInput(const waylandPortalInput* input) {
  std::shared_ptr<waylandPortalInput> dropped;  // released after the lock
  std::lock_guard lk(wlInMu_);
  if (wlIn_.get() == input) dropped = std::move(wlIn_);
}

std::shared_ptr<waylandPortalInput> NativeEngine::activeWaylandInput() {
  std::lock_guard lk(wlInMu_);
  return wlIn_;
}

std::vector<MonitorInfo> NativeEngine::ListMonitors() {
  return monCache_.Get(ListMonitorsFromTools);
}

void NativeEngine::invalidateMonitorCache() {
  monCache_.Invalidate();
}

StreamHandle NativeEngine::fileStream(StreamEntry entry) {
  std::lock_guard lk(mu_);
  const StreamHandle h = nextH_++;
  streams_.emplace(h, std::move(entry));
  return h;
}

void NativeEngine::stopStream(StreamHandle h) {
  if (h == 0) return;
  StreamEntry e;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(h);
    if (it == streams_.end()) return;
    e = std::move(it->second);
    streams_.erase(it);
  }
  if (e.cancel) e.cancel();
  if (e.process) e.process->Signal(SIGKILL);
}

std::size_t NativeEngine::streamCount() {
  std::lock_guard lk(mu_);
  return streams_.size();
}

}  // namespace qrc
