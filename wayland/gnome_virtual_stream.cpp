#include "wayland/gnome_virtual_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/worker.h"
#include "engine/helper_program.h"
#include "engine/input_channel.h"
#include "engine/stream_control.h"
#include "media/annexb_framer.h"
#include "vdd/gnome_vdd_daemon.h"

namespace qrc {

extern const std::string_view kGnomeVirtualStreamProgram;

namespace {

std::mutex gProgramMu;
std::string gProgram;

constexpr std::size_t kMaxLogLine = 64 << 10;

std::string exitText(const ExitStatus& s) {
  if (s.exited) return "exit status " + std::to_string(s.code);
  return "signal: " + std::to_string(s.signal);
}

// Copies the helper's diagnostic lines to the log until its standard error ends (the group
// is gone by then). A line longer than the bound is logged in pieces.
void copyLines(UniqueFd fd) {
  std::string buf;
  char chunk[16 << 10];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1) {
      auto line = std::string_view(buf).substr(from, nl - from);
      for (; line.size() > kMaxLogLine; line.remove_prefix(kMaxLogLine)) {
        LogLine(line.substr(0, kMaxLogLine));
      }
      LogLine(line);
    }
    buf.erase(0, from);
    while (buf.size() >= kMaxLogLine) {
      LogLine(std::string_view(buf).substr(0, kMaxLogLine));
      buf.erase(0, kMaxLogLine);
    }
  }
  if (!buf.empty()) LogLine(buf);
}

}  // namespace

void setGnomeVirtualStreamProgram(std::string text) {
  std::lock_guard lk(gProgramMu);
  gProgram = std::move(text);
}

std::vector<std::string> gnomeVirtualStreamArgs(const std::string& connector, std::int64_t width,
                                                std::int64_t height, const StreamConfig& cfg,
                                                std::int64_t startKbps) {
  // Frame rate and bitrate come clamped in the capture record.
  const std::int64_t fps = cfg.FPS;
  const std::int64_t kbps = startKbps > 0 ? startKbps : cfg.Bitrate * 1000;
  // A virtual monitor is streamed at its own size: the viewer's MaxW/MaxH do not apply.
  const std::int64_t w = (width < 320 ? 1920 : width) & ~std::int64_t{1};
  const std::int64_t h = (height < 240 ? 1080 : height) & ~std::int64_t{1};
  return {connector,           std::to_string(w),    std::to_string(h),
          std::to_string(fps), std::to_string(kbps), cfg.Chroma444 ? "1" : "0"};
}

Status runGnomeVirtualDisplayStream(std::stop_token ctx, NativeEngine* engine,
                                    const std::string& connector, std::int64_t width,
                                    std::int64_t height, const FrameFunc& frame,
                                    const CaptureRecord& rec, StreamControl* control) {
  std::string program;
  {
    std::lock_guard lk(gProgramMu);
    program = gProgram;
  }
  const std::string name(TrimSpace(connector));
  const auto args = gnomeVirtualStreamArgs(name, width, height, rec.cfg, rec.start.kbps);
  ProcessOptions opts;
  if (!HelperProcessOptions(program.empty() ? kGnomeVirtualStreamProgram : program, args, opts)
           .ok()) {
    return Status::Error("python3 unavailable");
  }
  if (name.empty()) return Status::Error("missing gnome virtual connector");
  const auto w = static_cast<std::uint32_t>(std::stoll(args[1]));
  const auto h = static_cast<std::uint32_t>(std::stoll(args[2]));
  // Its input carries key requests and new rates (command lines); it ends with the stream.
  opts.in = Stdio::kPipe;
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kPipe;
  StreamingHelperGroup(opts);
  auto started = Process::Start(opts);
  if (!started.ok()) return std::move(started).error();
  std::shared_ptr<Process> proc = std::move(started).value();
  UniqueFd commands = std::move(proc->Stdin());
  ::fcntl(commands.Get(), F_SETFL, ::fcntl(commands.Get(), F_GETFL) | O_NONBLOCK);

  // Input for this monitor goes to the daemon, which holds its RemoteDesktop session; the
  // connector says which of its monitors is meant.
  auto input = std::make_shared<waylandPortalInput>(
      [name](const std::string& line) { return SendGnomeVDDInput(line, name); });
  Worker errCopier;
  std::optional<HelperStopWatcher> watcher;
  // On every way out, a throw included: the channel gone from the engine, the helper's group
  // stopped (which also ends the copier's pipe), the watcher and the copier ended.
  struct Finish {
    std::function<void()> run;
    ~Finish() { run(); }
  } finish{[&] {
    if (engine) engine->clearWaylandInput(input.get());
    proc->Stop();
    watcher.reset();
    errCopier.Stop();
  }};
  // Cancelling the stream stops the helper's group, which ends its output below.
  watcher.emplace(ctx, *proc);
  if (engine) engine->setWaylandInput(input);
  errCopier = Worker(
      "[NativeEngine/Linux] The GNOME virtual stream's diagnostic copier",
      [fd = std::move(proc->Stderr())](std::stop_token) mutable { copyLines(std::move(fd)); });

  bool produced = false;
  annexBFramer framer(false);
  const annexBFramer::EmitFunc emit = [&](MediaBuffer unit, bool key) {
    produced = true;
    frame(std::move(unit), key, false, w, h);
  };
  const int out = proc->Stdout().Get();
  std::vector<std::uint8_t> piece(65536);
  // Command lines, paced as the portal stream's.
  CommandPacer pacer;
  const int wakeFd = control ? control->WakeFd() : -1;
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int timeout = -1;
    if (const auto due = pacer.Due()) {
      timeout = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*due - CommandPacer::Clock::now()).count(),
          0, 60'000));
    }
    if (::poll(fds, wakeFd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) break;
    if (control) {
      const auto requests = (fds[1].revents & POLLIN) ? control->Take() : StreamControl::Requests{};
      for (const std::string& line : pacer.Lines(requests, CommandPacer::Clock::now())) {
        WriteStreamCommand(commands.Get(), line);
      }
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(out, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    framer.feed(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)), emit);
  }
  // Output ended: the helper is ending. One that closed its output and lingers is stopped;
  // either way it is reaped only once its group has been stopped.
  proc->EndedWithin(std::chrono::seconds(2));
  const ExitStatus status = proc->Stop();
  if (produced || ctx.stop_requested()) return {};
  if (!status.Success()) return Status::Error("gnome virtual stream failed: " + exitText(status));
  return Status::Error("gnome virtual stream produced no frames");
}

}  // namespace qrc
