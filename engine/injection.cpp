// Input injection: one backend per event (the Wayland channel, the persistent xdotool or
// ydotool), each turning events into its own lines or commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
// At shutdown, how long xdotool may take to run the releases it was given.
constexpr auto kXdotoolDrainWait = 300ms;
// Bounds taken before any arithmetic on what a viewer sent: a wheel event asks for at most a
// thousand notches, a relative move for no more than any screen is wide (X coordinates are
// 16 bits), and wheel steps are clamped to ten anyway.
constexpr std::int64_t kMaxWheelDelta = 40'000;
constexpr std::int64_t kMaxRelativeMotion = 32'767;
constexpr std::int64_t kMaxWheelSteps = 10;
// Held key names remembered for a release; more than any keyboard holds at once.
constexpr std::size_t kMaxPressedKeys = 64;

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

double unitFraction(float v) {
  return std::isnan(v) ? 0.5 : std::clamp<double>(v, 0, 1);
}

// Text for `xdotool type` and `ydotool type`, which get it as one argument: tabs stay, line
// ends become line feeds (both type Return, as on the Wayland channel), other control
// characters are dropped, and a malformed byte stands for U+FFFD.
std::string typableText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp == '\r') {
      out += '\n';
    } else if (cp == '\t' || cp == '\n' || (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp > 0x9F))) {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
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
      case MouseKind::kWheel:
        if (steps != 0) ch_->send(fmt("W %lld", static_cast<long long>(-steps)));
        break;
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
    const long long x = at.px, y = at.py;
    const int b = xdotoolButton(button);
    switch (kind) {
      case MouseKind::kMove:
        engine_.sendXdotoolLine(fmt("mousemove --sync %lld %lld", x, y));
        break;
      case MouseKind::kDown:
        engine_.sendXdotoolLine(fmt("mousemove %lld %lld mousedown %d", x, y, b));
        break;
      case MouseKind::kUp:
        engine_.sendXdotoolLine(fmt("mousemove %lld %lld mouseup %d", x, y, b));
        break;
      case MouseKind::kClick:
        engine_.sendXdotoolLine(fmt("mousemove %lld %lld click %d", x, y, b));
        break;
      case MouseKind::kDoubleClick:
        engine_.sendXdotoolLine(fmt("mousemove %lld %lld click --repeat 2 --delay 60 %d", x, y, b));
        break;
      case MouseKind::kWheel: {
        const long long n = std::clamp<long long>(std::abs(delta) / 40, 1, 10);
        engine_.sendXdotoolLine(
            fmt("mousemove %lld %lld click --repeat %lld %d", x, y, n, delta >= 0 ? 4 : 5));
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
        const long long n = std::clamp<long long>(std::abs(steps), 1, 10);
        engine_.sendXdotoolLine(fmt("click --repeat %lld %d", n, steps >= 0 ? 4 : 5));
        break;
      }
      default:
        break;
    }
  }

  void keyCombo(const std::vector<std::string_view>& parts) override {
    // One bad name drops the combination: a part of it would press keys the viewer did not ask
    // for alone.
    std::string joined;
    for (auto p : parts) {
      const std::string name = mapLinuxKeySym(p);
      if (name.empty()) return;
      joined += (joined.empty() ? "" : "+") + name;
    }
    if (!joined.empty()) engine_.sendXdotoolLine("key --clearmodifiers " + joined);
  }

  void text(std::string_view text) override {
    const std::string typed = typableText(text);
    if (typed.empty()) return;
    RunCapture({path_, {"type", "--clearmodifiers", "--delay", "0", "--", typed}},
               typingDeadline(typed.size()));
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

  void text(std::string_view text) override {
    const std::string typed = typableText(text);
    if (!typed.empty()) RunCapture({path_, {"type", "--", typed}}, typingDeadline(typed.size()));
  }

 private:
  void run(std::vector<std::string> args) { RunCapture({path_, std::move(args)}); }
  std::string path_;
};

// ---- the lines written to xdotool ----

// One command of a line with the words after it. Words before any command have no name.
struct XdoCommand {
  std::string name;  // lower case
  std::string_view word;
  std::vector<std::string_view> args;
};

bool writableXdotoolCommand(std::string_view name) {
  static constexpr std::string_view kWritable[] = {
      "mousemove", "mousemove_relative", "mousedown", "mouseup", "click", "key", "keydown",
      "keyup"};
  return std::find(std::begin(kWritable), std::end(kWritable), name) != std::end(kWritable);
}

// The arguments of a command that are neither options nor option values.
std::vector<std::string_view> positional(const XdoCommand& c) {
  std::vector<std::string_view> out;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string_view a = c.args[i];
    if (optionsEnded || !a.starts_with("--")) {
      out.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "--delay" || a == "--repeat" || a == "--window" || a == "--screen") {
      ++i;
    }
  }
  return out;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = s.find(sep, at);
    out.push_back(s.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

std::optional<long long> parseInteger(std::string_view s) {
  long long v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The commands of a line, or nothing when the line must not reach xdotool: it holds a byte
// outside printable ASCII (a line feed would start a new line of commands), a command the
// engine never writes, or a key list with a bad name.
std::optional<std::vector<XdoCommand>> parseXdotoolLine(std::string_view line) {
  for (unsigned char c : line) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  std::vector<XdoCommand> cmds;
  for (std::string_view w : splitOn(line, ' ')) {
    if (w.empty()) continue;
    if (isXdotoolCommand(w)) {
      std::string name = AsciiLower(w);
      if (!writableXdotoolCommand(name)) return std::nullopt;
      cmds.push_back({std::move(name), w, {}});
      continue;
    }
    if (cmds.empty()) cmds.push_back({});
    cmds.back().args.push_back(w);
  }
  for (const auto& c : cmds) {
    if (c.name != "key" && c.name != "keydown" && c.name != "keyup") continue;
    for (std::string_view keys : positional(c)) {
      for (std::string_view name : splitOn(keys, '+')) {
        if (!isXdotoolKeyName(name)) return std::nullopt;
      }
    }
  }
  return cmds;
}

// The lines that release held buttons and keys.
std::string releaseLines(const std::set<std::string>& buttons, const std::set<std::string>& keys) {
  std::string lines, names;
  for (const auto& b : buttons) lines += "mouseup " + b + "\n";
  for (const auto& k : keys) names += (names.empty() ? "" : "+") + k;
  if (!names.empty()) lines += "keyup " + names + "\n";
  return lines;
}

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

bool NativeEngine::startXdotoolLocked() {
  XdoState& x = *xdo_;
  ProcessOptions opts{tools_.xdotool, {"-"}};
  opts.in = Stdio::kPipe;
  opts.ownGroup = true;  // ending it ends whatever it started too
  std::string error;
  std::shared_ptr<Process> p = Process::Start(opts, error);
  if (!p) return false;
  x.xdoCmd = p;
  x.pointer.reset();  // wherever the pointer is now, this process did not put it there
  // Never stall a session on a busy xdotool: a line that cannot be written within a moment
  // is a failure, and the process is replaced.
  ::fcntl(p->Stdin().Get(), F_SETFL, ::fcntl(p->Stdin().Get(), F_GETFL) | O_NONBLOCK);
  // Reaps it when it exits, and forgets it if it is still the current one.
  std::thread([state = xdo_, p] {
    p->Wait();
    std::lock_guard wl(state->xdoMu);
    if (state->xdoCmd == p) state->xdoCmd.reset();
  }).detach();
  // What an earlier process pressed may still be held: it is released before anything else.
  const std::string releases = releaseLines(x.pressedButtons, x.pressedKeys);
  if (releases.empty()) return true;
  if (!writeXdotoolLocked(releases)) return false;
  x.pressedButtons.clear();
  x.pressedKeys.clear();
  return true;
}

bool NativeEngine::writeXdotoolLocked(std::string_view data) {
  XdoState& x = *xdo_;
  if (WriteAllWithin(x.xdoCmd->Stdin().Get(), data, kXdotoolWriteWait)) return true;
  x.xdoCmd->Stdin().Reset();
  x.xdoCmd->Signal(SIGKILL);
  x.xdoCmd.reset();
  x.pointer.reset();
  return false;
}

bool NativeEngine::sendXdotoolLine(std::string_view line) {
  if (tools_.xdotool.empty()) return false;
  const auto cmds = parseXdotoolLine(line);
  if (!cmds) return false;
  XdoState& x = *xdo_;
  std::lock_guard lk(x.xdoMu);
  if (!x.xdoCmd && !startXdotoolLocked()) return false;
  auto pointer = x.pointer;
  std::vector<std::string> buttons, keys;
  std::string out;
  const auto append = [&out](std::string_view w) {
    if (!out.empty()) out += ' ';
    out += w;
  };
  for (const auto& c : *cmds) {
    if (!c.word.empty()) append(c.word);
    if (c.name == "mousemove" || c.name == "mousemove_relative") {
      std::optional<std::pair<long long, long long>> target;
      const bool plain = std::all_of(c.args.begin(), c.args.end(), [](std::string_view a) {
        return !a.starts_with("--") || a == "--sync" || a == "--";
      });
      const auto pos = positional(c);
      if (c.name == "mousemove" && plain && pos.size() == 2) {
        const auto x = parseInteger(pos[0]), y = parseInteger(pos[1]);
        if (x && y) target.emplace(*x, *y);
      }
      // "--sync" makes xdotool wait until the pointer has left where it was. A move that does
      // not move it (to where it already is, or a relative move stopped by the screen's edge)
      // would hold every later line, so it is kept only for a move away from a known place.
      const bool keepSync = target && pointer && *pointer != *target;
      for (std::string_view a : c.args) {
        if (a != "--sync" || keepSync) append(a);
      }
      pointer = target;
      continue;
    }
    for (std::string_view a : c.args) append(a);
    const auto pos = positional(c);
    if (c.name == "mousedown" && !pos.empty() && pos[0].size() <= 2 && parseInteger(pos[0])) {
      buttons.emplace_back(pos[0]);
    } else if (c.name == "keydown") {
      for (std::string_view seq : pos) {
        for (std::string_view name : splitOn(seq, '+')) keys.emplace_back(name);
      }
    }
  }
  if (!writeXdotoolLocked(out + "\n")) return false;
  x.pointer = pointer;
  x.pressedButtons.insert(buttons.begin(), buttons.end());
  for (auto& k : keys) {
    if (x.pressedKeys.size() < kMaxPressedKeys) x.pressedKeys.insert(std::move(k));
  }
  return true;
}

void NativeEngine::stopXdotool() {
  std::shared_ptr<Process> p;
  bool released = false;
  {
    XdoState& x = *xdo_;
    std::lock_guard lk(x.xdoMu);
    if (!x.xdoCmd) return;
    const std::string releases = releaseLines(x.pressedButtons, x.pressedKeys);
    if (!releases.empty() && writeXdotoolLocked(releases)) {
      released = true;
      x.pressedButtons.clear();
      x.pressedKeys.clear();
    }
    if (!x.xdoCmd) return;  // the write failed and ended it
    p = std::move(x.xdoCmd);
    x.pointer.reset();
    p->Stdin().Reset();  // end of input: xdotool runs what it was given, then exits
  }
  // Outside the lock: a moment for the releases to run; then the process goes (its watcher
  // reaps it).
  if (released) p->WaitFor(kXdotoolDrainWait);
  p->Signal(SIGKILL);
}

void NativeEngine::SendMouse(std::int64_t monitor, MouseKind kind, int button,
                             std::int64_t wheelDelta, float x, float y) {
  PointerTarget at{unitFraction(x), unitFraction(y)};
  std::tie(at.px, at.py) = pixelFor(monitor, at.x, at.y);  // the list is read for every event
  const std::int64_t delta = std::clamp(wheelDelta, -kMaxWheelDelta, kMaxWheelDelta);
  if (auto b = inputBackend()) b->mouse(kind, button, delta, at);
}

void NativeEngine::SendMouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                                std::int64_t steps) {
  if (auto b = inputBackend()) {
    b->mouseRel(kind, button, std::clamp(dx, -kMaxRelativeMotion, kMaxRelativeMotion),
                std::clamp(dy, -kMaxRelativeMotion, kMaxRelativeMotion),
                std::clamp(steps, -kMaxWheelSteps, kMaxWheelSteps));
  }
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
