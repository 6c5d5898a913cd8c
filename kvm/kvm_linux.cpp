// The receiving side of a KVM link: key code tables, the inbound status file, the local
// clipboard and the receiver injector with its helper.
#include "kvm/kvm_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/base64.h"
#include "base/home_files.h"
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
constexpr auto kClipboardToolDeadline = 600ms;
constexpr auto kClipboardWriterDeadline = 10s;  // a tool that takes its text for longer is hung
constexpr std::size_t kErrTailBytes = 400;

std::mutex gTmpDirMu;
std::string gTmpDir = "/tmp";  // NOLINT: changed by tests only

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The name of a file in the tmp folder, from a path built by this file.
std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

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

// Starts `program args` with `text` on its standard input and its output on /dev/null (xclip's
// owner keeps a pipe open for ever), feeds and waits for it on a task of its own, bounded.
// `started` runs with the process once it runs; `ended` after it was reaped.
std::shared_ptr<Process> startFedTool(const std::string& program, std::vector<std::string> args,
                                      std::string text,
                                      std::function<void(const Process*)> ended = {}) {
  ProcessOptions opts{program, std::move(args)};
  opts.in = Stdio::kPipe;
  opts.out = Stdio::kNull;
  opts.err = Stdio::kNull;
  std::string error;
  std::shared_ptr<Process> p = Process::Start(opts, error);
  if (!p) return nullptr;
  setNonBlocking(p->Stdin().Get());
  std::thread([p, text = std::move(text), ended = std::move(ended)] {
    try {
      WriteAllWithin(p->Stdin().Get(), text, kClipboardWriterDeadline);
      p->Stdin().Reset();
      if (!p->WaitFor(kClipboardWriterDeadline)) p->Kill();
      if (ended) ended(p.get());
    } catch (...) {
    }
  }).detach();
  return p;
}

// The wl-copy started last, while it runs.
struct WlCopyRecord {
  std::mutex mu;
  std::shared_ptr<Process> proc;
};
WlCopyRecord& wlCopyRecord() {
  static auto* r = new WlCopyRecord;  // lives until exit: tasks may outlive everything else
  return *r;
}

}  // namespace

nlohmann::json ToJSON(const kvmBounds& b) {
  return {{"min_x", b.MinX}, {"min_y", b.MinY}, {"max_x", b.MaxX}, {"max_y", b.MaxY}};
}

// ---- files in /tmp ----

std::string kvmTmpDir() {
  std::lock_guard lk(gTmpDirMu);
  return gTmpDir;
}

void setKVMTmpDirForTesting(std::string dir) {
  std::lock_guard lk(gTmpDirMu);
  gTmpDir = std::move(dir);
}

std::string kvmInboundLockPath() {
  return kvmTmpDir() + "/quelvor_kvm_inbound_" + std::to_string(::getuid()) + ".lock";
}

bool kvmInboundLockForeign() {
  const std::string path = kvmInboundLockPath();
  UniqueFd folder(::open(kvmTmpDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) return false;
  struct stat st {};
  if (::fstatat(folder.Get(), baseName(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_uid == ::getuid()) return false;
  // Another user's file (or no file at all) in the shared folder: it cannot be replaced there
  // (the sticky bit), and it is not written through.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    LogLine("[KVM/Linux] The inbound status file " + path +
            " is not this user's regular file; the status is not written");
  }
  return true;
}

void kvmSetInboundLock(bool active) {
  if (kvmInboundLockForeign()) return;
  const std::string path = kvmInboundLockPath();
  UniqueFd folder(::open(kvmTmpDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) return;
  const std::string name = baseName(path);
  const std::string_view content = active ? "ACTIVE\n" : "COOLDOWN\n";
  // A fresh 0600 file renamed over the old one; advisory only, so not synced (this runs on
  // the link's hot path).
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string temp = RandomTempName(name, attempt);
    UniqueFd fd(::openat(folder.Get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      if (errno == EEXIST) continue;
      return;
    }
    const bool ok = ::fchmod(fd.Get(), 0600) == 0 &&
                    ::write(fd.Get(), content.data(), content.size()) ==
                        static_cast<ssize_t>(content.size());
    fd.Reset();
    if (!ok || ::renameat(folder.Get(), temp.c_str(), folder.Get(), name.c_str()) != 0) {
      ::unlinkat(folder.Get(), temp.c_str(), 0);
    }
    return;
  }
}

std::string kvmClipCachePath() {
  return kvmTmpDir() + "/quelvor_kvm_clip_in_" + std::to_string(::getuid());
}

std::optional<std::string> readOwnFileHead(const std::string& dir, const std::string& name,
                                           std::size_t maxBytes) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) return std::nullopt;
  // O_NONBLOCK: a FIFO planted there must not hold the reader.
  UniqueFd fd(::openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    return std::nullopt;
  }
  std::string out(maxBytes, '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    const ssize_t n = ::read(fd.Get(), out.data() + got, maxBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// ---- clipboard ----

bool isGnomeWaylandSession() {
  if (TrimSpace(envValue("WAYLAND_DISPLAY")).empty()) return false;
  const std::string desk =
      AsciiLower(envValue("XDG_CURRENT_DESKTOP") + " " + envValue("DESKTOP_SESSION"));
  for (const char* n : {"gnome", "ubuntu", "pop"}) {
    if (desk.find(n) != std::string::npos) return true;
  }
  return false;
}

// A clipboard tool's run: whole, or cut at what will be sent (the tool is stopped there, so
// a clipboard of any size reads as its head rather than as nothing).
static bool clipboardRead(const CaptureResult& r) {
  return r.Ok() || (r.overflowed && r.error.empty() && !r.timedOut && !r.cancelled);
}

std::string kvmReadClipboardText() {
  if (isGnomeWaylandSession()) {
    // The helper keeps the cache; no tool runs here.
    const std::string path = kvmClipCachePath();
    return readOwnFileHead(kvmTmpDir(), baseName(path), kKVMClipboardLimit).value_or("");
  }
  if (!envValue("WAYLAND_DISPLAY").empty()) {
    if (const std::string wl = LookPath("wl-paste"); !wl.empty()) {
      auto r = RunCapture({wl, {"--no-newline"}}, kClipboardToolDeadline, {}, kKVMClipboardLimit);
      if (clipboardRead(r)) return std::move(r.out);
    }
  }
  if (!envValue("DISPLAY").empty()) {
    if (const std::string xclip = LookPath("xclip"); !xclip.empty()) {
      auto r = RunCapture({xclip, {"-selection", "clipboard", "-o"}}, kClipboardToolDeadline, {},
                          kKVMClipboardLimit);
      if (clipboardRead(r)) return std::move(r.out);
    }
  }
  return "";
}

void kvmWriteClipboardText(std::string text) {
  if (text.empty()) return;
  if (text.size() > kKVMClipboardLimit) text.resize(kKVMClipboardLimit);
  if (isGnomeWaylandSession()) return;  // only the helper writes the GNOME clipboard
  if (!envValue("WAYLAND_DISPLAY").empty()) {
    if (const std::string wl = LookPath("wl-copy"); !wl.empty()) {
      WlCopyRecord& rec = wlCopyRecord();
      // One wl-copy at a time, the newest: the one recorded is still taking its text and would
      // otherwise race the new one for the selection. Start is fork and exec only; the text is
      // fed on the tool's own task.
      std::lock_guard lk(rec.mu);
      if (rec.proc) {
        rec.proc->Signal(SIGKILL);
        rec.proc.reset();
      }
      rec.proc = startFedTool(wl, {}, std::move(text), [&rec](const Process* p) {
        std::lock_guard lk2(rec.mu);
        if (rec.proc.get() == p) rec.proc.reset();
      });
      return;
    }
  }
  if (!envValue("DISPLAY").empty()) {
    if (const std::string xclip = LookPath("xclip"); !xclip.empty()) {
      startFedTool(xclip, {"-selection", "clipboard", "-i"}, std::move(text));
    }
  }
}

// ---- the receiver injector ----

KVMEngineFallback engineFallback(NativeEngine* engine) {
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

KVMReadyLine parseKVMReadyLine(std::string_view text) {
  KVMReadyLine r;
  r.ready = text.find("READY") != std::string_view::npos;
  if (!r.ready) return r;
  r.absMode = text.find("READY_ABS") != std::string_view::npos;
  r.clipMode = text.find("_CLIP") != std::string_view::npos;
  return r;
}

std::vector<std::string> kvmHelperEnv(const std::vector<std::string>& env) {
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
  if (evdev < 1 && vk > 0) evdev = kvmVKToEvdev(vk);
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
  if (keyName.empty() && !down) keyName = xdotoolKeyNameForEvdev(evdev);
  if (keyName.empty()) return;
  const std::string mapped = mapLinuxKeySym(keyName);
  if (mapped.empty()) return;
  fallback_.xdotoolLine((down ? "keydown " : "keyup ") + mapped);
}

std::string KVMInjector::KeyId(std::int64_t vk, std::int64_t evdev, const std::string& name,
                               bool) {
  if (evdev < 1 && vk > 0) evdev = kvmVKToEvdev(vk);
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
  if (evdev < 1 && vk > 0) evdev = kvmVKToEvdev(vk);
  std::string keyName = name;
  if (keyName.empty() && !down) keyName = xdotoolKeyNameForEvdev(evdev);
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
  if (errReader_.joinable()) errReader_.join();
}

std::shared_ptr<kvmReceiverInput> kvmAcquireReceiverInput(std::string_view program,
                                                          std::chrono::milliseconds readyWait) {
  auto in = std::make_shared<kvmReceiverInput>(engineFallback(Engine()));
  if (!isWaylandSession()) return in;
  const std::string python = findSystemPython3();
  if (python.empty()) return in;
  ProcessOptions opts{python, {"-u", "-c", std::string(program)}};
  opts.env = kvmHelperEnv(currentEnvironment());
  const std::string home = envValue("HOME");
  opts.dir = home.empty() ? "/tmp" : home;
  opts.in = Stdio::kPipe;
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kPipe;
  opts.ownGroup = true;
  std::string error;
  auto p = Process::Start(opts, error);
  if (!p) return in;

  // Standard error is kept in memory (its tail) by a reader of its own, so that a talkative
  // helper never blocks on it.
  auto tail = std::make_shared<kvmReceiverInput::ErrTail>();
  std::thread errReader([tail, fd = std::move(p->Stderr())]() mutable {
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
  });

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
  const KVMReadyLine ready = parseKVMReadyLine(out);
  if (!ready.ready) {
    p->Stdin().Reset();
    p->Kill();
    errReader.join();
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
