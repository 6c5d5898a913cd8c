// The receiving side of a KVM link on this machine: the inbound status file, the local
// clipboard, and the receiver injector started with the embedded helper and the status file.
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
#include "kvm/internal/kvm_linux.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

constexpr auto kClipboardToolDeadline = 600ms;
constexpr auto kClipboardWriterDeadline = 10s;  // a tool that takes its text for longer is hung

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

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Starts `program args` with `text` on its standard input and its output on /dev/null (xclip's
// owner keeps a pipe open for ever), feeds and waits for it on a task of its own, bounded.
// `ended` runs after it was reaped. A selection owner (`owner`) is fed and left running: it
// serves the text until another takes the selection or its record replaces it, and as our own
// child (run in the foreground, not forked away) it dies with the agent.
std::shared_ptr<Process> startFedTool(const std::string& program, std::vector<std::string> args,
                                      std::string text,
                                      std::function<void(const Process*)> ended = {},
                                      bool owner = false) {
  ProcessOptions opts{program, std::move(args)};
  opts.in = Stdio::kPipe;
  opts.out = Stdio::kNull;
  opts.err = Stdio::kNull;
  auto started = Process::Start(opts);
  if (!started.ok()) return nullptr;
  std::shared_ptr<Process> p = std::move(started).value();
  setNonBlocking(p->Stdin().Get());
  std::thread([p, text = std::move(text), ended = std::move(ended), owner] {
    try {
      WriteAllWithin(p->Stdin().Get(), text, kClipboardWriterDeadline);
      p->Stdin().Reset();
      if (owner) return;
      if (!p->WaitFor(kClipboardWriterDeadline)) p->Kill();
      if (ended) ended(p.get());
    } catch (...) {
    }
  }).detach();
  return p;
}

// The selection owner (wl-copy or xclip) started last, until the next text replaces it.
struct WlCopyRecord {
  std::mutex mu;
  std::shared_ptr<Process> proc;
};
WlCopyRecord& wlCopyRecord() {
  static auto* r = new WlCopyRecord;  // lives until exit: tasks may outlive everything else
  return *r;
}

// One owner at a time, the newest: the one recorded may still be taking its text and would
// otherwise race the new one for the selection. Start is fork and exec only; the text is fed
// on the tool's own task.
void replaceSelectionOwner(const std::string& program, std::vector<std::string> args,
                           std::string text) {
  WlCopyRecord& rec = wlCopyRecord();
  std::lock_guard lk(rec.mu);
  if (rec.proc) {
    rec.proc->Signal(SIGKILL);
    rec.proc.reset();
  }
  rec.proc = startFedTool(program, std::move(args), std::move(text), {}, true);
}

}  // namespace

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
  return r.Ok() || (r.overflowed && r.start.ok() && !r.timedOut && !r.cancelled);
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
      replaceSelectionOwner(wl, {"--foreground"}, std::move(text));
      return;
    }
  }
  if (!envValue("DISPLAY").empty()) {
    if (const std::string xclip = LookPath("xclip"); !xclip.empty()) {
      // -quiet: in the foreground, not forked away from us.
      replaceSelectionOwner(xclip, {"-selection", "clipboard", "-quiet", "-i"}, std::move(text));
    }
  }
}

// ---- the receiver injector ----

KVMEngineFallback kvmEngineFallback() {
  KVMEngineFallback f = EngineFallback(Engine());
  f.setInboundLock = kvmSetInboundLock;
  return f;
}

std::shared_ptr<kvmReceiverInput> kvmAcquireReceiverInput(std::string_view program,
                                                          std::chrono::milliseconds readyWait) {
  return StartKVMReceiverInput(program, readyWait, kvmEngineFallback());
}

}  // namespace qrc
