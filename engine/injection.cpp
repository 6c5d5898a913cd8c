// Input injection: one backend per event (the Wayland channel, the persistent xdotool or
// ydotool), each turning events into its own lines or commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "base/strings.h"
#include "base/utf8.h"
#include "engine/engine_linux.h"

namespace qrc {

// Where a pointer event lands: the fraction of the monitor (0..1) and the pixel it stands for.
struct PointerTarget {
  double x = 0, y = 0;
  long long px = 0, py = 0;
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual void mouse(MouseKind kind, int button, std::int64_t wheelDelta,
                     const PointerTarget& at) = 0;
  virtual void mouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                        std::int64_t steps) = 0;
  virtual void keyCombo(const std::vector<std::string_view>& parts) = 0;
  virtual void text(std::string_view text) = 0;
};

namespace {

using namespace std::chrono_literals;

constexpr auto kXdotoolWriteWait = 200ms;

int evdevButton(int button) {
  return button == 1 ? 273 : button == 2 ? 274 : 272;
}
int xdotoolButton(int button) {
  return button == 1 ? 3 : button == 2 ? 2 : 1;
}
const char* ydotoolButton(int button) {
  return button == 1 ? "0xC1" : button == 2 ? "0xC2" : "0xC0";
}

std::string fmt(const char* f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

bool displaySet() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

double unitFraction(float v) {
  return std::clamp<double>(v, 0, 1);
}

// ---- the backends ----

class WaylandBackend final : public InputBackend {
 public:
  explicit WaylandBackend(std::shared_ptr<waylandPortalInput> channel) : ch_(std::move(channel)) {}

  void mouse(MouseKind kind, int button, std::int64_t delta, const PointerTarget& at) override {
    const std::string move = fmt("M %.5f %.5f", at.x, at.y);
    const std::string press = fmt("B %d 1", evdevButton(button));
    const std::string release = fmt("B %d 0", evdevButton(button));
    switch (kind) {
      case MouseKind::kMove:
        ch_->send(move);
        break;
      case MouseKind::kDown:
        ch_->send(move), ch_->send(press);
        break;
      case MouseKind::kUp:
        ch_->send(move), ch_->send(release);
        break;
      case MouseKind::kClick:
        ch_->send(move), ch_->send(press), ch_->send(release);
        break;
      case MouseKind::kDoubleClick:
        ch_->send(move), ch_->send(press), ch_->send(release);
        std::this_thread::sleep_for(45ms);
        ch_->send(press), ch_->send(release);
        break;
      case MouseKind::kWheel: {
        std::int64_t steps = -delta / 40;
        if (steps == 0) steps = delta > 0 ? -1 : delta < 0 ? 1 : 0;
        ch_->send(fmt("W %lld", static_cast<long long>(steps)));
        break;
      }
    }
  }

  void mouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                std::int64_t steps) override {
    const int b = evdevButton(button);
    switch (kind) {
      case MouseKind::kMove:
        if (dx != 0 || dy != 0) {
          ch_->send(fmt("R %lld %lld", static_cast<long long>(dx), static_cast<long long>(dy)));
        }
        break;
      case MouseKind::kDown:
        ch_->send(fmt("B %d 1", b));
        break;
      case MouseKind::kUp:
        ch_->send(fmt("B %d 0", b));
        break;
      case MouseKind::kWheel: {
        const long long s = std::clamp<long long>(-steps, -10, 10);
        if (s != 0) ch_->send(fmt("W %lld", s));
        break;
      }
      default:
        break;
    }
  }

  void keyCombo(const std::vector<std::string_view>& parts) override {
    std::vector<int> syms;
    for (auto p : parts) {
      if (int k = mapKeySymInt(p)) syms.push_back(k);
    }
    for (int k : syms) ch_->send(fmt("K %d 1", k));
    for (auto it = syms.rbegin(); it != syms.rend(); ++it) ch_->send(fmt("K %d 0", *it));
  }

  void text(std::string_view text) override {
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      std::size_t n = DecodeUTF8(text, i, cp);
      // A malformed byte stands for U+FFFD, as a decoder would read it.
      const std::string_view ch = n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n);
      if (n == 0) n = 1;
      const int sym = cp == '\t' ? 65289 : cp == '\n' || cp == '\r' ? 65293 : mapKeySymInt(ch);
      if (sym != 0) {
        ch_->send(fmt("K %d 1", sym));
        ch_->send(fmt("K %d 0", sym));
      }
      i += n;
    }
  }

 private:
  std::shared_ptr<waylandPortalInput> ch_;
};

class XdotoolBackend final : public InputBackend {
 public:
  XdotoolBackend(NativeEngine& engine, std::string path)
      : engine_(engine), path_(std::move(path)) {}

  void mouse(MouseKind kind, int button, std::int64_t delta, const PointerTarget& at) override {
    const long long X = at.px, Y = at.py;
    const int b = xdotoolButton(button);
    switch (kind) {
      case MouseKind::kMove:
        engine_.sendXdotoolLine(fmt("mousemove --sync %lld %lld", X, Y));
        break;
      case MouseKind::kDown:
        engine_.sendXdotoolLine(fmt("mousemove %lld %lld mousedown %d", X, Y, b));
        break;
      case MouseKind::kUp:
        engine_.sendXdotoolLine(fmt("mousemove %lld %lld mouseup %d", X, Y, b));
        break;
      case MouseKind::kClick:
        engine_.sendXdotoolLine(fmt("mousemove %lld %lld click %d", X, Y, b));
        break;
      case MouseKind::kDoubleClick:
        engine_.sendXdotoolLine(fmt("mousemove %lld %lld click --repeat 2 --delay 60 %d", X, Y, b));
        break;
      case MouseKind::kWheel: {
        const long long n = std::clamp<long long>(std::llabs(delta) / 40, 1, 10);
        engine_.sendXdotoolLine(
            fmt("mousemove %lld %lld click --repeat %lld %d", X, Y, n, delta >= 0 ? 4 : 5));
        break;
      }
    }
  }

  void mouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                std::int64_t steps) override {
    const int b = xdotoolButton(button);
    switch (kind) {
      case MouseKind::kMove:
        if (dx != 0 || dy != 0) {
          engine_.sendXdotoolLine(fmt("mousemove_relative -- %lld %lld", static_cast<long long>(dx),
                                      static_cast<long long>(dy)));
        }
        break;
      case MouseKind::kDown:
        engine_.sendXdotoolLine(fmt("mousedown %d", b));
        break;
      case MouseKind::kUp:
        engine_.sendXdotoolLine(fmt("mouseup %d", b));
        break;
      case MouseKind::kWheel: {
        const long long n = std::clamp<long long>(std::llabs(steps), 1, 10);
        engine_.sendXdotoolLine(fmt("click --repeat %lld %d", n, steps >= 0 ? 4 : 5));
        break;
      }
      default:
        break;
    }
  }

  void keyCombo(const std::vector<std::string_view>& parts) override {
    std::string joined;
    for (auto p : parts) {
      const std::string name = mapLinuxKeySym(p);
      if (name.empty()) continue;
      joined += (joined.empty() ? "" : "+") + name;
    }
    if (!joined.empty()) engine_.sendXdotoolLine("key --clearmodifiers " + joined);
  }

  void text(std::string_view text) override {
    RunCapture({path_, {"type", "--clearmodifiers", "--delay", "0", "--", std::string(text)}});
  }

 private:
  NativeEngine& engine_;
  std::string path_;
};

class YdotoolBackend final : public InputBackend {
 public:
  explicit YdotoolBackend(std::string path) : path_(std::move(path)) {}

  void mouse(MouseKind kind, int button, std::int64_t, const PointerTarget& at) override {
    if (kind != MouseKind::kMove && kind != MouseKind::kClick) return;
    run({"mousemove", "--absolute", "-x", std::to_string(at.px), "-y", std::to_string(at.py)});
    if (kind == MouseKind::kClick) run({"click", ydotoolButton(button)});
  }

  void mouseRel(MouseKind kind, int, std::int64_t dx, std::int64_t dy, std::int64_t) override {
    if (kind == MouseKind::kMove && (dx != 0 || dy != 0)) {
      run({"mousemove", "-x", std::to_string(dx), "-y", std::to_string(dy)});
    }
  }

  void keyCombo(const std::vector<std::string_view>&) override {}  // no key combinations here

  void text(std::string_view text) override { run({"type", "--", std::string(text)}); }

 private:
  void run(std::vector<std::string> args) { RunCapture({path_, std::move(args)}); }
  std::string path_;
};

}  // namespace

bool NativeEngine::xdotoolUsable() const {
  return !tools_.xdotool.empty() && displaySet();
}

std::unique_ptr<InputBackend> NativeEngine::inputBackend() {
  if (auto wl = activeWaylandInput()) return std::make_unique<WaylandBackend>(std::move(wl));
  if (xdotoolUsable()) return std::make_unique<XdotoolBackend>(*this, tools_.xdotool);
  if (!tools_.ydotool.empty()) return std::make_unique<YdotoolBackend>(tools_.ydotool);
  return nullptr;
}

std::pair<std::int64_t, std::int64_t> NativeEngine::pixelFor(std::int64_t monitor, double x,
                                                             double y) {
  const auto monitors = ListMonitors();
  const auto& m = monitors[static_cast<std::size_t>(
      std::clamp<std::int64_t>(monitor, 0, static_cast<std::int64_t>(monitors.size()) - 1))];
  const auto px = std::llround(std::max<double>(static_cast<double>(m.Width - 1), 1) * x) + m.Left;
  const auto py = std::llround(std::max<double>(static_cast<double>(m.Height - 1), 1) * y) + m.Top;
  return {px, py};
}

bool NativeEngine::sendXdotoolLine(std::string_view line) {
  if (tools_.xdotool.empty()) return false;
  XdoState& x = *xdo_;
  std::lock_guard lk(x.xdoMu);
  // xdotool waits for pointer motion after "mousemove --sync"; a move to where the pointer
  // already is never produces one and would hold every later line. The same move twice in a
  // row is therefore not sent again.
  if (line.starts_with("mousemove --sync ")) {
    if (x.xdoCmd && line == x.lastSyncMove) return true;
    x.lastSyncMove = std::string(line);
  } else if (line.starts_with("mousemove")) {
    x.lastSyncMove.clear();
  }
  if (!x.xdoCmd) {
    ProcessOptions opts{tools_.xdotool, {"-"}};
    opts.in = Stdio::kPipe;
    std::string error;
    std::shared_ptr<Process> p = Process::Start(opts, error);
    if (!p) return false;
    x.xdoCmd = p;
    // Never stall a session on a busy xdotool: a line that cannot be written within a moment
    // is a failure, and the process is replaced.
    ::fcntl(p->Stdin().Get(), F_SETFL, ::fcntl(p->Stdin().Get(), F_GETFL) | O_NONBLOCK);
    // Reaps it when it exits, and forgets it if it is still the current one.
    std::thread([state = xdo_, p] {
      p->Wait();
      std::lock_guard wl(state->xdoMu);
      if (state->xdoCmd == p) state->xdoCmd.reset();
    }).detach();
  }
  const std::string data = std::string(line) + "\n";
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + kXdotoolWriteWait;
  while (done < data.size()) {
    const ssize_t n = ::write(x.xdoCmd->Stdin().Get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{x.xdoCmd->Stdin().Get(), POLLOUT, 0};
      if (left.count() > 0 && ::poll(&pfd, 1, static_cast<int>(left.count())) > 0) continue;
    }
    x.xdoCmd->Stdin().Reset();
    x.xdoCmd->Signal(SIGKILL);
    x.xdoCmd.reset();
    x.lastSyncMove.clear();
    return false;
  }
  return true;
}

void NativeEngine::SendMouse(std::int64_t monitor, MouseKind kind, int button,
                             std::int64_t wheelDelta, float x, float y) {
  PointerTarget at{unitFraction(x), unitFraction(y)};
  std::tie(at.px, at.py) = pixelFor(monitor, at.x, at.y);  // the list is read for every event
  if (auto b = inputBackend()) b->mouse(kind, button, wheelDelta, at);
}

void NativeEngine::SendMouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                                std::int64_t steps) {
  if (auto b = inputBackend()) b->mouseRel(kind, button, dx, dy, steps);
}

void NativeEngine::SendPen(std::int64_t monitor, PenAction action, std::int64_t, std::int64_t,
                           std::int64_t, bool barrel, bool, float x, float y, float) {
  // The pen drives the pointer; tilt, twist, pressure and the eraser have no use here.
  const int button = barrel ? 1 : 0;
  switch (action) {
    case PenAction::kMove:
      return SendMouse(monitor, MouseKind::kMove, button, 0, x, y);
    case PenAction::kDown:
      return SendMouse(monitor, MouseKind::kDown, button, 0, x, y);
    case PenAction::kUp:
      return SendMouse(monitor, MouseKind::kUp, button, 0, x, y);
    default:
      return;
  }
}

void NativeEngine::SendKeyCombo(std::string_view keys) {
  const auto parts = splitKeyCombo(keys);
  if (parts.empty()) return;
  if (auto b = inputBackend()) b->keyCombo(parts);
}

void NativeEngine::SendTextUTF8(std::string_view text) {
  if (text.empty()) return;
  if (auto b = inputBackend()) b->text(text);
}

}  // namespace qrc
