// The agent side of the portal stream: runs the helper, cuts its Annex B output into access
// units, follows the picture size it reports, and offers its standard input as the engine's
// Wayland input channel while it runs.
#include "wayland/portal_stream.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/worker.h"
#include "engine/desktop_probes.h"
#include "engine/engine_linux.h"
#include "engine/helper_program.h"
#include "engine/input_channel.h"
#include "media/annexb_framer.h"
#include "wayland/wayland_portal_linux.h"

namespace qrc {
namespace {

constexpr std::size_t kReadPiece = 65536;
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr auto kNoFramesPause = std::chrono::milliseconds(50);
// A helper whose output has closed is ending; one that lingers past this is stopped.
constexpr auto kExitWait = std::chrono::milliseconds(5000);

// Written by the diagnostic reader, read by the capture thread for each piece of output.
class SizeHolder {
 public:
  SizeHolder(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {}
  void apply(std::string_view line) {
    std::lock_guard lk(mu_);
    applyHelperSizeFields(line, w_, h_);
  }
  std::pair<std::uint32_t, std::uint32_t> get() {
    std::lock_guard lk(mu_);
    return {w_, h_};
  }

 private:
  std::mutex mu_;
  std::uint32_t w_, h_;
};

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Copies the helper's standard error to the log, line by line, and feeds the size holder.
// Ends when every writer of the pipe is gone (the group is killed at the latest).
void readDiagnostics(int fd, SizeHolder& size) {
  std::string buf;
  std::array<char, 4096> piece{};
  auto flushLine = [&](std::string_view line) {
    LogLine(line);
    if (line.find("Encoded=") != std::string_view::npos ||
        line.find("size=") != std::string_view::npos) {
      size.apply(line);
    }
  };
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(piece.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) {
      flushLine(std::string_view(buf).substr(at, nl - at));
    }
    buf.erase(0, at);
    // A line past the bound is cut: its first part goes out as a line of its own.
    while (buf.size() >= kMaxLine) {
      flushLine(std::string_view(buf).substr(0, kMaxLine));
      buf.erase(0, kMaxLine);
    }
  }
  if (!buf.empty()) flushLine(buf);
}

std::string exitText(const ExitStatus& st) {
  if (st.exited) return "exit status " + std::to_string(st.code);
  return "signal: " + std::to_string(st.signal);
}

}  // namespace

PortalStreamRequest portalStreamRequest(const CaptureRecord& rec) {
  PortalStreamRequest r;
  r.fps = rec.cfg.FPS;  // clamped in the capture record
  r.kbps = rec.start.kbps > 0 ? rec.start.kbps : rec.cfg.Bitrate * 1000;
  r.width = rec.monitor.Width < 320 ? 1920 : rec.monitor.Width;
  r.height = rec.monitor.Height < 240 ? 1080 : rec.monitor.Height;
  if (rec.cfg.MaxW > 0 && rec.cfg.MaxH > 0) {
    r.width = std::min(r.width, rec.cfg.MaxW);
    r.height = std::min(r.height, rec.cfg.MaxH);
  }
  r.width &= ~std::int64_t{1};
  r.height &= ~std::int64_t{1};
  return r;
}

std::vector<std::string> portalHelperArgs(const PortalStreamRequest& req,
                                          const std::string& tokenFile, bool chroma444) {
  return {std::to_string(req.width),
          std::to_string(req.height),
          std::to_string(req.fps),
          std::to_string(req.kbps),
          tokenFile,
          chroma444 ? "1" : "0"};
}

std::string portalTokenFile() {
  static constexpr char kRel[] = ".quelvor_standalone/wayland_portal_token.txt";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return kRel;
  if (home.back() != '/') home += '/';
  return home + kRel;
}

bool applyHelperSizeFields(std::string_view line, std::uint32_t& width, std::uint32_t& height) {
  bool applied = false;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r\v\f", at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\r\v\f", start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view field = line.substr(start, end - start);
    at = end;
    for (std::string_view key : {std::string_view("Encoded="), std::string_view("size=")}) {
      if (!field.starts_with(key)) continue;
      const std::string_view rest = field.substr(key.size());
      const std::size_t x = rest.find('x');
      if (x == std::string_view::npos || rest.find('x', x + 1) != std::string_view::npos) break;
      const auto w = parseInt(rest.substr(0, x));
      const auto h = parseInt(rest.substr(x + 1));
      // The largest picture an encoder here makes is far below this; a bigger number is noise.
      constexpr std::int64_t kMaxSide = 1 << 15;
      if (w && h && *w >= 320 && *h >= 240 && *w <= kMaxSide && *h <= kMaxSide) {
        width = static_cast<std::uint32_t>(*w);
        height = static_cast<std::uint32_t>(*h);
        applied = true;
      }
      break;
    }
  }
  return applied;
}

Status runPortalStreamWith(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
                           const PortalStreamOptions& o, StreamControl* control) {
  const Status noPython = Status::Error("python3 not found for Wayland portal capture");
  if (FindSystemPython3().empty()) return noPython;
  if (LookPath("gst-launch-1.0").empty()) return Status::Error("gst-launch-1.0 not installed");
  const PortalStreamRequest req = portalStreamRequest(rec);
  const std::string tokenFile = o.tokenFile.empty() ? portalTokenFile() : o.tokenFile;

  ProcessOptions popts;
  if (!HelperProcessOptions(o.programText, portalHelperArgs(req, tokenFile, rec.cfg.Chroma444),
                            popts)
           .ok()) {
    return noPython;
  }
  popts.in = popts.out = popts.err = Stdio::kPipe;
  StreamingHelperGroup(popts);
  auto started = Process::Start(popts);
  if (!started.ok()) return std::move(started).error();
  std::shared_ptr<Process> helper = std::move(started).value();

  // Stopping the stream stops the helper's group at once, from a thread of its own, so that
  // the caller of the stop is not held by the grace.
  std::optional<HelperStopWatcher> watcher(std::in_place, ctx, *helper);

  auto input = std::make_shared<waylandPortalInput>(std::move(helper->Stdin()));
  if (o.engine) o.engine->setWaylandInput(input);

  SizeHolder size(static_cast<std::uint32_t>(req.width), static_cast<std::uint32_t>(req.height));
  UniqueFd errFd = std::move(helper->Stderr());
  // A line that could not be logged is lost (said once by the worker); the stream goes on.
  Worker diagnostics("[NativeEngine/Linux] The portal stream's diagnostic reader",
                     [fd = errFd.Get(), &size](std::stop_token) { readDiagnostics(fd, size); });
  // On every return, in this order: no more input, the channel gone from the engine, the
  // group stopped and the helper reaped (which also ends the diagnostic reader's pipe), the
  // watcher ended.
  ExitStatus status;
  auto finish = [&] {
    input->close();
    if (o.engine) o.engine->clearWaylandInput(input.get());
    status = helper->Stop();
    watcher.reset();
    diagnostics.Stop();
  };

  bool produced = false;
  annexBFramer framer(/*hevc=*/false);
  std::uint32_t w = 0, h = 0;
  const annexBFramer::EmitFunc emit = [&](MediaBuffer unit, bool key) {
    produced = true;
    frame(std::move(unit), key, false, w, h);
  };
  const int outFd = helper->Stdout().Get();
  std::vector<std::uint8_t> piece(kReadPiece);
  // Key requests and new rates go to the helper as command lines on its input pipe, paced (a
  // key picture is several pictures' worth; a helper without GStreamer's bindings restarts its
  // encoder for each line and paces those restarts itself).
  CommandPacer pacer;
  const int wakeFd = control ? control->WakeFd() : -1;
  try {
    for (;;) {
      pollfd fds[2] = {{outFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int timeout = -1;
      if (const auto due = pacer.Due()) {
        timeout = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(*due - CommandPacer::Clock::now())
                .count(),
            0, 60'000));
      }
      if (::poll(fds, wakeFd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) break;
      if (control) {
        const auto requests = (fds[1].revents & POLLIN) ? control->Take()
                                                        : StreamControl::Requests{};
        for (const std::string& line : pacer.Lines(requests, CommandPacer::Clock::now())) {
          input->sendCommand(line);
        }
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(outFd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::tie(w, h) = size.get();
      framer.feed({piece.data(), static_cast<std::size_t>(n)}, emit);
    }
    // Its output is closed: the helper is ending. Not reaped yet, so that the group, which
    // its id names until then, is stopped whole.
    helper->EndedWithin(kExitWait);
  } catch (...) {
    finish();
    throw;
  }
  finish();

  if (produced || ctx.stop_requested()) return {};
  if (!status.Success()) {
    return Status::Error("wayland portal capture failed: " + exitText(status));
  }
  std::this_thread::sleep_for(kNoFramesPause);
  return Status::Error("wayland portal produced no frames");
}

Status runWaylandPortalStream(std::stop_token ctx, const FrameFunc& frame,
                              const CaptureRecord& rec) {
  PortalStreamOptions o;
  o.engine = Engine();
  return runPortalStreamWith(std::move(ctx), frame, rec, o);
}

}  // namespace qrc
