#include "vdd/gnome_vdd_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/json_fields.h"
#include "base/json_write.h"
#include "base/process.h"
#include "base/strings.h"
#include "engine/helper_program.h"

namespace qrc {

extern const std::string_view kGnomeVDDDaemonProgram;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lines of the daemon's output, each wait bounded.
class LineReader {
 public:
  enum class Result { kLine, kEnd, kTimeout, kTooLong };

  LineReader() = default;
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(64 << 10); }
  bool Valid() const { return fd_.Valid(); }

  Result Read(std::string& line, milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        if (nl > kGnomeVDDMaxLine) return Result::kTooLong;
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        return Result::kLine;
      }
      if (buf_.size() > kGnomeVDDMaxLine) return Result::kTooLong;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Result::kTimeout;
      pollfd p{fd_.Get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r == 0 ? Result::kTimeout : Result::kEnd;
      char chunk[64 << 10];
      const ssize_t n = ::read(fd_.Get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Result::kEnd;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  std::string buf_;
};

// Writes `data` (at most PIPE_BUF bytes, so the kernel takes all of it or nothing) to the
// non-blocking `fd` within `wait`. Never a partial line: that would run into the next one.
Status writeWhole(int fd, std::string_view data, milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n == static_cast<ssize_t>(data.size())) return {};
    if (n >= 0) return Status::Error("short write to gnome vdd daemon");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return Status::Error(std::string("write to gnome vdd daemon: ") + std::strerror(errno));
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Status::Error("write to gnome vdd daemon: timed out");
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

constexpr std::size_t kMaxWrite = PIPE_BUF;

std::mutex gConfMu;
GnomeVDDTimeouts gTimeouts;
std::string gProgram;

GnomeVDDTimeouts timeouts() {
  std::lock_guard lk(gConfMu);
  return gTimeouts;
}

// Under the operation lock.
std::unique_ptr<Process> gProc;
LineReader gReader;
// The pipe lock and the daemon's standard input.
std::mutex gPipeMu;
UniqueFd gWriter;

bool validConnector(const std::string& s) {
  if (s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

void forgetDaemon() {
  gProc.reset();
  gReader = LineReader();
  SetActiveGnomeVirtualMonitors({});
}

}  // namespace

Result<gnomeVDDResp> decodeGnomeVDDResp(std::string_view line) {
  const Status invalid = Status::Error("invalid gnome vdd daemon reply");
  auto doc = ParseJSON(line);
  if (!doc || !doc->is_object()) return invalid;
  gnomeVDDResp r;
  bool good = jsonf::Bool(*doc, "ok", r.ok) && jsonf::Int(*doc, "count", r.count) &&
              jsonf::String(*doc, "error", r.error);
  if (auto it = doc->find("monitors"); good && it != doc->end() && !it->is_null()) {
    good = it->is_array();
    for (std::size_t i = 0; good && i < it->size(); ++i) {
      const auto& e = (*it)[i];
      gnomeVirtualMonInfo m;
      good = e.is_object() && jsonf::String(e, "connector", m.connector) &&
             jsonf::Int(e, "node_id", m.node_id) && jsonf::Int(e, "width", m.width) &&
             jsonf::Int(e, "height", m.height) && validConnector(m.connector);
      if (good) r.monitors.push_back(std::move(m));
    }
  }
  if (!good) return invalid;
  return r;
}

void setGnomeVDDTimeouts(GnomeVDDTimeouts t) {
  std::lock_guard lk(gConfMu);
  gTimeouts = t;
}

void SetGnomeVDDDaemonProgram(std::string text) {
  std::lock_guard lk(gConfMu);
  gProgram = std::move(text);
}

bool gnomeVDDDaemonRunningLocked() {
  return gProc != nullptr;
}

Status ensureGnomeVDDDaemonLocked() {
  {
    std::lock_guard lk(gPipeMu);
    if (gProc && gReader.Valid() && gWriter.Valid()) return {};
  }
  if (gProc) ShutdownGnomeVDDDaemonLocked();  // a part is missing: start afresh
  std::string program;
  {
    std::lock_guard lk(gConfMu);
    program = gProgram;
  }
  ProcessOptions opts;
  if (!HelperProcessOptions(program.empty() ? kGnomeVDDDaemonProgram : program, {}, opts).ok()) {
    return Status::Error("python3 unavailable");
  }
  opts.in = Stdio::kPipe;
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kNull;
  opts.ownGroup = true;
  auto started = Process::Start(opts);
  if (!started.ok()) return std::move(started).error();
  auto proc = std::move(started).value();
  UniqueFd writer = std::move(proc->Stdin());
  ::fcntl(writer.Get(), F_SETFL, ::fcntl(writer.Get(), F_GETFL) | O_NONBLOCK);
  LineReader reader(std::move(proc->Stdout()));
  std::string line;
  const auto t = timeouts();
  switch (reader.Read(line, t.start)) {
    case LineReader::Result::kLine:
      break;
    case LineReader::Result::kTimeout:
      proc->Kill();
      return Status::Error("gnome vdd daemon did not start within " +
                           DurationText(t.start, DurationStyle::kSecondsOrMilliseconds));
    default:
      proc->Kill();
      return Status::Error("gnome vdd daemon exited immediately");
  }
  auto resp = decodeGnomeVDDResp(line);
  if (!resp.ok() || !resp.value().ok) {
    proc->Kill();
    return Status::Error("gnome vdd daemon init failed: " +
                         (resp.ok() ? resp.value().error : std::string()));
  }
  gProc = std::move(proc);
  gReader = std::move(reader);
  {
    std::lock_guard lk(gPipeMu);
    gWriter = std::move(writer);
  }
  SetActiveGnomeVirtualMonitors(resp.value().monitors);
  return {};
}

Result<gnomeVDDResp> CallGnomeVDDDaemonLocked(const nlohmann::json& request) {
  if (Status running = ensureGnomeVDDDaemonLocked(); !running.ok()) return running;
  auto text = EncodeJSON(request);
  if (!text || text->size() + 1 > kMaxWrite) return Status::Error("gnome vdd request too large");
  text->push_back('\n');
  const auto t = timeouts();
  Status written;
  {
    std::lock_guard lk(gPipeMu);
    written = gWriter.Valid() ? writeWhole(gWriter.Get(), *text, t.write)
                              : Status::Error("gnome vdd daemon pipe closed");
  }
  if (!written.ok()) {
    ShutdownGnomeVDDDaemonLocked();
    return written;
  }
  std::string line;
  switch (gReader.Read(line, t.reply)) {
    case LineReader::Result::kLine:
      break;
    case LineReader::Result::kTimeout:
      ShutdownGnomeVDDDaemonLocked();
      return Status::Error("gnome vdd daemon did not answer within " +
                           DurationText(t.reply, DurationStyle::kSecondsOrMilliseconds));
    case LineReader::Result::kTooLong:
      ShutdownGnomeVDDDaemonLocked();
      return Status::Error("gnome vdd daemon reply line too long");
    case LineReader::Result::kEnd:
      ShutdownGnomeVDDDaemonLocked();
      return Status::Error("gnome vdd daemon pipe closed");
  }
  auto resp = decodeGnomeVDDResp(line);
  if (!resp.ok()) return resp;
  SetActiveGnomeVirtualMonitors(resp.value().monitors);
  // A reply that says it failed carries the daemon's own text.
  if (!resp.value().ok) return Status::Error(resp.value().error);
  return resp;
}

bool SendGnomeVDDInput(const std::string& line, const std::string& connector) {
  nlohmann::json req{{"cmd", "in"}, {"line", line}};
  if (!connector.empty()) req["connector"] = connector;
  auto text = EncodeJSON(req);
  if (!text || text->size() + 1 > kMaxWrite) return false;
  text->push_back('\n');
  // Input must not wait on a daemon busy making a monitor: a line that finds no room is lost.
  constexpr milliseconds kInputWait{50};
  std::lock_guard lk(gPipeMu);
  if (!gWriter.Valid()) return false;
  return writeWhole(gWriter.Get(), *text, kInputWait).ok();
}

void ShutdownGnomeVDDDaemonLocked() {
  const auto t = timeouts();
  {
    std::lock_guard lk(gPipeMu);
    if (gWriter.Valid()) {
      // Best effort: the signals that follow stop a daemon that did not read it.
      static_cast<void>(writeWhole(gWriter.Get(), "{\"cmd\":\"quit\"}\n", milliseconds(100)));
      gWriter.Reset();
    }
  }
  if (gProc) {
    if (!gProc->WaitFor(t.quitGrace)) {
      gProc->Signal(SIGTERM);
      if (!gProc->WaitFor(t.termGrace)) gProc->Kill();
    }
  }
  forgetDaemon();
}

}  // namespace qrc
