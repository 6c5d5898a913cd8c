// The xdotool backend: events as lines for the persistent `xdotool -` (typing runs one xdotool
// of its own), the checks of every line written to it, and the process's life.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include "base/strings.h"
#include "engine/input/backend.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

constexpr auto kXdotoolWriteWait = 200ms;
// At shutdown, how long xdotool may take to run the releases it was given.
constexpr auto kXdotoolDrainWait = 300ms;
// Held key names remembered for a release; more than any keyboard holds at once.
constexpr std::size_t kMaxPressedKeys = 64;

class XdotoolBackend final : public InputBackend {
 public:
  XdotoolBackend(NativeEngine& engine, std::string path)
      : engine_(engine), path_(std::move(path)) {}

  void mouse(MouseKind kind, int button, std::int64_t delta, const PointerTarget& at) override {
    const long long x = at.px, y = at.py;
    const int b = xdotoolButton(button);
    switch (kind) {
      case MouseKind::kMove:
        engine_.sendXdotoolLine(injectionLine("mousemove --sync %lld %lld", x, y));
        break;
      case MouseKind::kDown:
        engine_.sendXdotoolLine(injectionLine("mousemove %lld %lld mousedown %d", x, y, b));
        break;
      case MouseKind::kUp:
        engine_.sendXdotoolLine(injectionLine("mousemove %lld %lld mouseup %d", x, y, b));
        break;
      case MouseKind::kClick:
        engine_.sendXdotoolLine(injectionLine("mousemove %lld %lld click %d", x, y, b));
        break;
      case MouseKind::kDoubleClick:
        engine_.sendXdotoolLine(injectionLine("mousemove %lld %lld click --repeat 2 --delay 60 %d", x, y, b));
        break;
      case MouseKind::kWheel: {
        const long long n = std::clamp<long long>(std::abs(delta) / 40, 1, 10);
        engine_.sendXdotoolLine(
            injectionLine("mousemove %lld %lld click --repeat %lld %d", x, y, n, delta >= 0 ? 4 : 5));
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
          engine_.sendXdotoolLine(injectionLine("mousemove_relative -- %lld %lld", static_cast<long long>(dx),
                                      static_cast<long long>(dy)));
        }
        break;
      case MouseKind::kDown:
        engine_.sendXdotoolLine(injectionLine("mousedown %d", b));
        break;
      case MouseKind::kUp:
        engine_.sendXdotoolLine(injectionLine("mouseup %d", b));
        break;
      case MouseKind::kWheel: {
        const long long n = std::clamp<long long>(std::abs(steps), 1, 10);
        engine_.sendXdotoolLine(injectionLine("click --repeat %lld %d", n, steps >= 0 ? 4 : 5));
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

std::unique_ptr<InputBackend> xdotoolBackend(NativeEngine& engine, std::string path) {
  return std::make_unique<XdotoolBackend>(engine, std::move(path));
}

bool NativeEngine::startXdotoolLocked() {
  XdoState& x = *xdo_;
  ProcessOptions opts{tools_.xdotool, {"-"}};
  opts.in = Stdio::kPipe;
  opts.ownGroup = true;  // ending it ends whatever it started too
  auto made = Process::Start(opts);
  if (!made.ok()) return false;
  std::shared_ptr<Process> p = std::move(made).value();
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

}  // namespace qrc
