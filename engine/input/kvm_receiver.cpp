// The KVM receiver injector and the helper it starts.
#include "engine/input/kvm_receiver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/desktop_probes.h"
#include "engine/helper_program.h"
#include "engine/input_channel.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

constexpr auto kHelperWriteWait = 200ms;  // a helper that reads no input for this long is gone
constexpr auto kHelperStopWait = 600ms;
constexpr std::size_t kErrTailBytes = 400;

std::string fmt(const char* f, auto... args) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, f, args...);
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof buf) - 1)));
}

long long ll(std::int64_t v) {
  return static_cast<long long>(v);
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

nlohmann::json ToJSON(const kvmBounds& b) {
  return {{"min_x", b.MinX}, {"min_y", b.MinY}, {"max_x", b.MaxX}, {"max_y", b.MaxY}};
}

// ---- the receiver injector ----

KVMEngineFallback EngineFallback(NativeEngine* engine) {
  KVMEngineFallback f;
  if (!engine) return f;
  f.mouseRel = [engine](MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                        std::int64_t steps) { engine->SendMouseRel(kind, button, dx, dy, steps); };
  if (!engine->tools().xdotool.empty()) {
    f.xdotoolLine = [engine](std::string_view line) {
      // DISPLAY is read per event: the engine's xdotool needs it.
      if (envValue("DISPLAY").empty()) return false;
      return engine->sendXdotoolLine(line);
    };
  }
  return f;
}

KVMReadyLine ParseKVMReadyLine(std::string_view text) {
  KVMReadyLine r;
  r.ready = text.find("READY") != std::string_view::npos;
  if (!r.ready) return r;
  r.absMode = text.find("READY_ABS") != std::string_view::npos;
  r.clipMode = text.find("_CLIP") != std::string_view::npos;
  return r;
}

std::vector<std::string> KVMHelperEnv(const std::vector<std::string>& env) {
  static constexpr std::string_view kDropped[] = {
      "PYTHONHOME=",           "PYTHONPATH=", "LD_LIBRARY_PATH=",
      "LD_LIBRARY_PATH_ORIG=", "_PYI_",       "_MEIPASS"};
  std::vector<std::string> out;
  std::string orig;
  bool hadOrig = false;
  for (const auto& e : env) {
    if (e.starts_with("LD_LIBRARY_PATH_ORIG=")) {
      hadOrig = true;
      orig = e.substr(std::string_view("LD_LIBRARY_PATH_ORIG=").size());
    }
    if (std::any_of(std::begin(kDropped), std::end(kDropped),
                    [&e](std::string_view p) { return e.starts_with(p); })) {
      continue;
    }
    // The local token never reaches a helper (the process facility also takes it out).
    if (e.starts_with(std::string(kLocalTokenEnv) + "=")) continue;
    out.push_back(e);
  }
  if (hadOrig && !orig.empty() && orig.find("_MEI") == std::string::npos) {
    out.push_back("LD_LIBRARY_PATH=" + orig);
  }
  return out;
}

kvmReceiverInput::kvmReceiverInput(LineSink sink, KVMReadyLine modes, KVMEngineFallback fallback)
    : fallback_(std::move(fallback)),
      sink_(std::move(sink)),
      helper_(true),
      absMode_(modes.absMode),
      clipMode_(modes.clipMode) {}

kvmReceiverInput::~kvmReceiverInput() {
  Close();
}

bool kvmReceiverInput::HasHelper() {
  return helper_;
}

bool kvmReceiverInput::sendLine(std::string_view line) {
  std::lock_guard lk(mu_);
  if (sink_) return sink_(std::string(line));
  if (!stdin_.Valid()) return false;
  std::string data(line);
  data += '\n';
  if (WriteAllWithin(stdin_.Get(), data, kHelperWriteWait)) return true;
  // A helper that takes no input any more would stall every later event: it is given up.
  stdin_.Reset();
  return false;
}

void kvmReceiverInput::SendMouseRel(int code, int button, std::int64_t dx, std::int64_t dy,
                                    std::int64_t wheel) {
  if (!HasHelper()) {
    if (fallback_.mouseRel && (code == 1 || code == 2 || code == 3 || code == 6)) {
      fallback_.mouseRel(static_cast<MouseKind>(code), button, dx, dy, wheel);
    }
    return;
  }
  const int evdevButton = button == 1 ? 273 : button == 2 ? 274 : 272;
  switch (code) {
    case 1:
      if (dx != 0 || dy != 0) sendLine(fmt("R %lld %lld", ll(dx), ll(dy)));
      break;
    case 2:
      sendLine(fmt("B %d 1", evdevButton));
      break;
    case 3:
      sendLine(fmt("B %d 0", evdevButton));
      break;
    case 6: {
      const std::int64_t n =
          std::clamp<std::int64_t>(-std::clamp<std::int64_t>(wheel, -1000, 1000), -10, 10);
      if (n != 0) sendLine(fmt("W %lld", ll(n)));
      break;
    }
    default:
      break;
  }
}

void kvmReceiverInput::SendMouseMove(std::int64_t dx, std::int64_t dy, std::int64_t x,
                                     std::int64_t y, const kvmBounds&) {
  if (HasHelper() && absMode_) {
    sendLine(fmt("A %lld %lld", ll(x), ll(y)));
    return;
  }
  SendMouseRel(1, 0, dx, dy, 0);
}

void kvmReceiverInput::SetCursorPosPx(std::int64_t x, std::int64_t y, const kvmBounds& b) {
  if (HasHelper()) {
    if (absMode_) {
      sendLine(fmt("A %lld %lld", ll(x), ll(y)));
      return;
    }
    const std::int64_t cx = (b.MinX + b.MaxX) / 2, cy = (b.MinY + b.MaxY) / 2;
    std::int64_t dx = (x - cx) / 8, dy = (y - cy) / 8;
    if (dx == 0 && dy == 0) dx = 12;
    sendLine(fmt("R %lld %lld", ll(dx), ll(dy)));
    return;
  }
  if (fallback_.xdotoolLine) fallback_.xdotoolLine(fmt("mousemove --sync %lld %lld", ll(x), ll(y)));
}

void kvmReceiverInput::HideReceiverCursor(const std::string&, const kvmBounds& b, double) {
  if (HasHelper() && absMode_) {
    const double x = std::max(static_cast<double>(b.MinX), static_cast<double>(b.MaxX) - 1.5);
    const double y = std::max(static_cast<double>(b.MinY), static_cast<double>(b.MaxY) - 0.5);
    sendLine(fmt("H %.1f %.1f", x, y));
  }
  if (fallback_.setInboundLock) fallback_.setInboundLock(false);
}

void kvmReceiverInput::SendKeyRaw(std::int64_t vk, std::int64_t evdev, const std::string& name,
                                  bool down) {
  if (evdev < 1 && vk > 0) evdev = KVMVKToEvdev(vk);
  if (HasHelper()) {
    if (evdev > 0 && evdev < 1024) {
      sendLine(fmt("C %lld %d", ll(evdev), down ? 1 : 0));
    } else if (!name.empty()) {
      if (const int sym = mapKeySymInt(name)) sendLine(fmt("K %d %d", sym, down ? 1 : 0));
    }
    return;
  }
  if (!fallback_.xdotoolLine) return;
  std::string keyName = name;
  // A release known only by its code is mapped back to a name: a key left down on the
  // desktop after the link has ended would be far worse than a release of a key not held.
  if (keyName.empty() && !down) keyName = XdotoolKeyNameForEvdev(evdev);
  if (keyName.empty()) return;
  const std::string mapped = mapLinuxKeySym(keyName);
  if (mapped.empty()) return;
  fallback_.xdotoolLine((down ? "keydown " : "keyup ") + mapped);
}

std::string KVMInjector::KeyId(std::int64_t vk, std::int64_t evdev, const std::string& name,
                               bool) {
  if (evdev < 1 && vk > 0) evdev = KVMVKToEvdev(vk);
  if (evdev > 0) return keyIdForEvdev(evdev);
  // By name the helper presses a keysym: the key of the standard keyboard the name stands
  // for where there is one, else the keysym itself.
  const int sym = name.empty() ? 0 : mapKeySymInt(name);
  if (sym == 0) return "";
  const std::string byName = keyIdForName(name);
  return byName.empty() ? "k" + std::to_string(sym) : byName;
}

std::string kvmReceiverInput::KeyId(std::int64_t vk, std::int64_t evdev, const std::string& name,
                                    bool down) {
  if (HasHelper()) return KVMInjector::KeyId(vk, evdev, name, down);
  if (!fallback_.xdotoolLine) return "";
  // xdotool types by name: the key is the one the name presses, whatever the codes say.
  if (evdev < 1 && vk > 0) evdev = KVMVKToEvdev(vk);
  std::string keyName = name;
  if (keyName.empty() && !down) keyName = XdotoolKeyNameForEvdev(evdev);
  return keyIdForName(keyName);
}

bool kvmReceiverInput::SetClipboard(const std::string& text) {
  if (text.empty() || !clipMode_ || !HasHelper()) return false;
  const std::string_view cut(text.data(), std::min(text.size(), kKVMClipboardLimit));
  return sendLine("X " + Base64Encode(cut, Base64Alphabet::kStandard, true));
}

void kvmReceiverInput::Close() {
  std::unique_ptr<Process> cmd;
  UniqueFd in;
  {
    std::lock_guard lk(mu_);
    cmd = std::move(cmd_);
    in = std::move(stdin_);
    sink_ = nullptr;
  }
  in.Reset();  // end of input: the helper stops its session and exits
  if (cmd && !cmd->WaitFor(kHelperStopWait)) cmd->Kill();
  errReader_.Stop();  // the pipe ends with the helper
}

std::shared_ptr<kvmReceiverInput> StartKVMReceiverInput(std::string_view program,
                                                        std::chrono::milliseconds readyWait,
                                                        KVMEngineFallback fallback) {
  auto in = std::make_shared<kvmReceiverInput>(std::move(fallback));
  if (!IsWaylandSession()) return in;
  const std::string python = FindSystemPython3();
  if (python.empty()) return in;
  ProcessOptions opts{python, {"-u", "-c", std::string(program)}};
  opts.env = withoutBusAutolaunch(KVMHelperEnv(currentEnvironment()));
  opts.deathSignal = SIGTERM;
  const std::string home = envValue("HOME");
  opts.dir = home.empty() ? "/tmp" : home;
  opts.in = Stdio::kPipe;
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kPipe;
  opts.ownGroup = true;
  auto made = Process::Start(opts);
  if (!made.ok()) return in;
  auto p = std::move(made).value();

  // Standard error is kept in memory (its tail) by a reader of its own, so that a talkative
  // helper never blocks on it.
  auto tail = std::make_shared<kvmReceiverInput::ErrTail>();
  auto keepTail = [tail, fd = std::move(p->Stderr())](std::stop_token) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lk(tail->mu);
      tail->text.append(buf, static_cast<std::size_t>(n));
      if (tail->text.size() > 8 * kErrTailBytes)
        tail->text.erase(0, tail->text.size() - kErrTailBytes);
    }
  };
  Worker errReader("[KVM/Linux] The receiver's error reader", std::move(keepTail));

  // The ready line: up to 32 bytes, until its line feed, the helper's end or the deadline.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + readyWait;
  const int outFd = p->Stdout().Get();
  while (out.size() < 32 && out.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{outFd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[32];
    const ssize_t n = ::read(outFd, buf, 32 - out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  const KVMReadyLine ready = ParseKVMReadyLine(out);
  if (!ready.ready) {
    p->Stdin().Reset();
    p->Kill();
    errReader.Stop();  // the pipe ends with the helper
    std::string err;
    {
      std::lock_guard lk(tail->mu);
      err = std::string(TrimSpace(tail->text));
    }
    if (err.size() > kErrTailBytes) err = err.substr(err.size() - kErrTailBytes);
    LogLine("[KVM/Linux] Mutter RemoteDesktop receiver failed to start (out=" +
            Quote(TrimSpace(out)) + "): " + err);
    return in;
  }
  setNonBlocking(p->Stdin().Get());
  {
    std::lock_guard lk(in->mu_);
    in->stdin_ = std::move(p->Stdin());
    in->cmd_ = std::move(p);
    in->helper_ = true;
    in->absMode_ = ready.absMode;
    in->clipMode_ = ready.clipMode;
    in->errReader_ = std::move(errReader);
    in->errTail_ = tail;
  }
  LogLine(std::string(ready.absMode
                          ? "[KVM/Linux] Zero-popup GNOME Mutter libei Absolute Pointer receiver "
                            "ready (native_clip="
                          : "[KVM/Linux] Zero-popup GNOME Mutter RemoteDesktop receiver ready "
                            "(native_clip=") +
          (ready.clipMode ? "true" : "false") + ")");
  return in;
}

}  // namespace qrc
