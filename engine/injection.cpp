// Input injection: Wayland channel lines, xdotool command lines, ydotool commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"
#include "engine/engine_linux.h"

namespace qrc {
namespace {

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

constexpr auto kXdotoolWriteWait = std::chrono::milliseconds(200);

// Typing takes time in proportion to the text (a key event and a server round trip per
// character): a long paste gets that time on top of the usual deadline, up to a bound.
std::chrono::milliseconds typingDeadline(std::size_t bytes) {
  constexpr auto kPerByte = std::chrono::milliseconds(10);
  constexpr auto kMost = std::chrono::milliseconds(120000);
  const auto n = static_cast<long long>(std::min<std::size_t>(bytes, 1 << 20));
  return std::min<std::chrono::milliseconds>(kCaptureDeadline + kPerByte * n, kMost);
}

bool displaySet() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

}  // namespace

bool NativeEngine::xdotoolUsable() const {
  return !tools_.xdotool.empty() && displaySet();
}

std::pair<std::int64_t, std::int64_t> NativeEngine::pixelFor(std::int64_t monitor, float xf,
                                                             float yf) {
  const double x = std::clamp<double>(xf, 0, 1), y = std::clamp<double>(yf, 0, 1);
  const auto monitors = ListMonitors();
  const auto& m = monitors[static_cast<std::size_t>(
      std::clamp<std::int64_t>(monitor, 0, static_cast<std::int64_t>(monitors.size()) - 1))];
  const auto px = std::llround(std::max<double>(static_cast<double>(m.Width - 1), 1) * x) + m.Left;
  const auto py = std::llround(std::max<double>(static_cast<double>(m.Height - 1), 1) * y) + m.Top;
  return {px, py};
}

void NativeEngine::runYdotool(const std::vector<std::string>& args) {
  RunCapture({tools_.ydotool, args});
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

void NativeEngine::SendMouse(std::int64_t monitor, int kind, int button, std::int64_t delta,
                             float x, float y) {
  const auto [px, py] = pixelFor(monitor, x, y);  // the list is read for every event
  if (auto wl = activeWaylandInput()) {
    const std::string move =
        fmt("M %.5f %.5f", std::clamp<double>(x, 0, 1), std::clamp<double>(y, 0, 1));
    const int b = evdevButton(button);
    switch (kind) {
      case 1:
        wl->send(move);
        break;
      case 2:
        wl->send(move), wl->send(fmt("B %d 1", b));
        break;
      case 3:
        wl->send(move), wl->send(fmt("B %d 0", b));
        break;
      case 4:
        wl->send(move), wl->send(fmt("B %d 1", b)), wl->send(fmt("B %d 0", b));
        break;
      case 5:
        wl->send(move);
        wl->send(fmt("B %d 1", b));
        wl->send(fmt("B %d 0", b));
        std::this_thread::sleep_for(std::chrono::milliseconds(45));
        wl->send(fmt("B %d 1", b));
        wl->send(fmt("B %d 0", b));
        break;
      case 6: {
        std::int64_t steps = -delta / 40;
        if (steps == 0) steps = delta > 0 ? -1 : delta < 0 ? 1 : 0;
        wl->send(fmt("W %lld", static_cast<long long>(steps)));
        break;
      }
      default:
        break;
    }
    return;
  }
  const long long X = px, Y = py;
  if (xdotoolUsable()) {
    const int b = xdotoolButton(button);
    switch (kind) {
      case 1:
        sendXdotoolLine(fmt("mousemove --sync %lld %lld", X, Y));
        break;
      case 2:
        sendXdotoolLine(fmt("mousemove %lld %lld mousedown %d", X, Y, b));
        break;
      case 3:
        sendXdotoolLine(fmt("mousemove %lld %lld mouseup %d", X, Y, b));
        break;
      case 4:
        sendXdotoolLine(fmt("mousemove %lld %lld click %d", X, Y, b));
        break;
      case 5:
        sendXdotoolLine(fmt("mousemove %lld %lld click --repeat 2 --delay 60 %d", X, Y, b));
        break;
      case 6: {
        const long long n = std::clamp<long long>(std::llabs(delta) / 40, 1, 10);
        sendXdotoolLine(
            fmt("mousemove %lld %lld click --repeat %lld %d", X, Y, n, delta >= 0 ? 4 : 5));
        break;
      }
      default:
        break;
    }
    return;
  }
  if (!tools_.ydotool.empty() && (kind == 1 || kind == 4)) {
    runYdotool({"mousemove", "--absolute", "-x", std::to_string(X), "-y", std::to_string(Y)});
    if (kind == 4) runYdotool({"click", ydotoolButton(button)});
  }
}

void NativeEngine::SendMouseRel(int kind, int button, std::int64_t dx, std::int64_t dy,
                                std::int64_t steps) {
  const long long DX = dx, DY = dy;
  if (auto wl = activeWaylandInput()) {
    const int b = evdevButton(button);
    if (kind == 1 && (dx != 0 || dy != 0)) wl->send(fmt("R %lld %lld", DX, DY));
    if (kind == 2) wl->send(fmt("B %d 1", b));
    if (kind == 3) wl->send(fmt("B %d 0", b));
    if (kind == 6) {
      const long long s = std::clamp<long long>(-steps, -10, 10);
      if (s != 0) wl->send(fmt("W %lld", s));
    }
    return;
  }
  if (xdotoolUsable()) {
    const int b = xdotoolButton(button);
    if (kind == 1 && (dx != 0 || dy != 0))
      sendXdotoolLine(fmt("mousemove_relative -- %lld %lld", DX, DY));
    if (kind == 2) sendXdotoolLine(fmt("mousedown %d", b));
    if (kind == 3) sendXdotoolLine(fmt("mouseup %d", b));
    if (kind == 6) {
      const long long n = std::clamp<long long>(std::llabs(steps), 1, 10);
      sendXdotoolLine(fmt("click --repeat %lld %d", n, steps >= 0 ? 4 : 5));
    }
    return;
  }
  if (!tools_.ydotool.empty() && kind == 1 && (dx != 0 || dy != 0)) {
    runYdotool({"mousemove", "-x", std::to_string(DX), "-y", std::to_string(DY)});
  }
}

void NativeEngine::SendPen(std::int64_t monitor, int action, std::int64_t, std::int64_t,
                           std::int64_t, bool barrel, bool, float x, float y, float) {
  // The pen drives the pointer; tilt, twist, pressure and the eraser have no use here.
  if (action < 1 || action > 3) return;
  SendMouse(monitor, action, barrel ? 1 : 0, 0, x, y);
}

void NativeEngine::SendKeyCombo(std::string_view keysIn) {
  const std::string_view keys = TrimSpace(keysIn);
  if (keys.empty()) return;
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t plus = keys.find('+', at);
    parts.push_back(
        keys.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  if (auto wl = activeWaylandInput()) {
    std::vector<int> syms;
    for (auto p : parts) {
      if (int k = mapKeySymInt(p)) syms.push_back(k);
    }
    for (int k : syms) wl->send(fmt("K %d 1", k));
    for (auto it = syms.rbegin(); it != syms.rend(); ++it) wl->send(fmt("K %d 0", *it));
    return;
  }
  std::string joined;
  for (auto p : parts) {
    const std::string name = mapLinuxKeySym(p);
    if (name.empty()) continue;
    joined += (joined.empty() ? "" : "+") + name;
  }
  if (!joined.empty() && xdotoolUsable()) sendXdotoolLine("key --clearmodifiers " + joined);
}

void NativeEngine::SendTextUTF8(std::string_view text) {
  if (text.empty()) return;
  if (auto wl = activeWaylandInput()) {
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      std::size_t n = DecodeUTF8(text, i, cp);
      // A malformed byte stands for U+FFFD, as a decoder would read it.
      const std::string_view ch = n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n);
      if (n == 0) n = 1;
      const int sym = cp == '\t' ? 65289 : cp == '\n' || cp == '\r' ? 65293 : mapKeySymInt(ch);
      if (sym != 0) {
        wl->send(fmt("K %d 1", sym));
        wl->send(fmt("K %d 0", sym));
      }
      i += n;
    }
    return;
  }
  if (xdotoolUsable()) {
    RunCapture(
        {tools_.xdotool, {"type", "--clearmodifiers", "--delay", "0", "--", std::string(text)}},
        typingDeadline(text.size()));
  } else if (!tools_.ydotool.empty()) {
    RunCapture({tools_.ydotool, {"type", "--", std::string(text)}}, typingDeadline(text.size()));
  }
}

}  // namespace qrc
