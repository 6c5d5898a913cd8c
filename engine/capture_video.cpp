#include "engine/capture_video.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "engine/engine_linux.h"
#include "engine/helper_program.h"
#include "engine/internal/capture_video.h"
#include "engine/stream_control.h"
#include "media/annexb_framer.h"
#include "media/flv_reader.h"
#include "media/unit_trace.h"

namespace qrc {
namespace {

std::mutex gDevicesMu;
EncoderDevices gDevices;

bool pathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::uint32_t evenRound(double v) {
  return static_cast<std::uint32_t>(std::llround(v)) & ~std::uint32_t{1};
}

constexpr std::size_t kReadPiece = 65536;
constexpr std::size_t kMaxStderrBytes = 64 * 1024;  // what is kept of a rung's complaints

}  // namespace

void setEncoderDevices(EncoderDevices d) {
  std::lock_guard lk(gDevicesMu);
  gDevices = std::move(d);
}

EncoderDevices encoderDevices() {
  std::lock_guard lk(gDevicesMu);
  return gDevices;
}

std::vector<attempt> buildEncoderLadder(bool hevc, const EncoderDevices& devices) {
  std::vector<attempt> ladder;
  if (pathExists(devices.nvidia)) {
    if (hevc) ladder.push_back({"hevc_nvenc", true, false});
    ladder.push_back({"h264_nvenc", false, false});
  }
  if (pathExists(devices.vaapi)) {
    if (hevc) ladder.push_back({"hevc_vaapi", true, true});
    ladder.push_back({"h264_vaapi", false, true});
  }
  ladder.push_back({"libx264", false, false});
  ladder.push_back({"libopenh264", false, false});
  return ladder;
}

OutputSize captureSize(const MonitorInfo& m) {
  return {static_cast<std::uint32_t>(m.Width < 320 ? 1920 : m.Width),
          static_cast<std::uint32_t>(m.Height < 240 ? 1080 : m.Height)};
}

OutputSize outputSize(OutputSize c, std::int64_t maxW, std::int64_t maxH) {
  OutputSize out = c;
  if (maxW > 0 && maxH > 0) {
    const double f =
        std::min(static_cast<double>(maxW) / c.width, static_cast<double>(maxH) / c.height);
    if (f < 1) {
      out.width = std::max<std::uint32_t>(evenRound(c.width * f), 320);
      out.height = std::max<std::uint32_t>(evenRound(c.height * f), 240);
    }
  }
  out.width &= ~std::uint32_t{1};
  out.height &= ~std::uint32_t{1};
  return out;
}

std::int64_t clampFPS(std::int64_t fps) {
  return std::clamp<std::int64_t>(fps, 15, 120);
}
std::int64_t clampBitrate(std::int64_t mbps) {
  return std::clamp<std::int64_t>(mbps, 2, 80);
}

CaptureRecord captureRecord(const MonitorInfo& monitor, const StreamConfig& cfg) {
  CaptureRecord rec{monitor, {}};
  rec.cfg.FPS = clampFPS(cfg.FPS);
  rec.cfg.Bitrate = clampBitrate(cfg.Bitrate);
  rec.cfg.Codec = cfg.Codec == "hevc" ? "hevc" : "h264";
  rec.cfg.Monitor = monitor.Index;
  rec.cfg.MaxW = std::clamp<std::int64_t>(cfg.MaxW, 0, 4096);
  rec.cfg.MaxH = std::clamp<std::int64_t>(cfg.MaxH, 0, 4096);
  rec.cfg.Chroma444 = cfg.Chroma444;
  rec.cfg.Audio = false;
  rec.cfg.AudioSR = 0;
  rec.cfg.PreferUDP = false;
  return rec;
}

std::vector<std::string> ffmpegArgs(const attempt& a, const CaptureRecord& rec,
                                    const std::string& display, const EncoderDevices& devices,
                                    RateTarget live) {
  if (live.kbps > 0) live.kbps = clampRateTarget(live).kbps;
  if (live.fps > 0) live.fps = clampFPS(live.fps);
  const std::int64_t fpsValue = live.fps > 0 ? live.fps : rec.cfg.FPS;
  const auto fps = std::to_string(fpsValue);
  const std::int64_t br = rec.cfg.Bitrate;
  const OutputSize cap = captureSize(rec.monitor);
  const OutputSize out = outputSize(cap, rec.cfg.MaxW, rec.cfg.MaxH);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning",  "-fflags",
                                   "nobuffer",     "-flags",    "low_delay"};
  if (a.vaapi) args.insert(args.end(), {"-vaapi_device", devices.vaapi});
  // The grab's format is known before its first picture: no probing, which is most of what a
  // start costs after loading (every key request and new rate starts the encoder again).
  args.insert(args.end(), {"-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0"});
  args.insert(args.end(), {"-f", "x11grab", "-framerate", fps, "-draw_mouse", "1", "-video_size",
                           std::to_string(cap.width) + "x" + std::to_string(cap.height), "-i",
                           display + "+" + std::to_string(rec.monitor.Left) + "," +
                               std::to_string(rec.monitor.Top)});
  const std::string scale = "scale=" + std::to_string(out.width) + ":" +
                            std::to_string(out.height) + ":flags=fast_bilinear,";
  args.insert(args.end(), {"-vf", scale + (a.vaapi ? "format=nv12,hwupload" : "format=yuv420p")});
  // A live rate is in kbit/s (it may fall between whole Mbit/s, or below the record's floor).
  // It is set because the path is narrow: the buffer then holds an eighth of a second, so that
  // no picture (a key picture above all) comes as a burst larger than the path's queue.
  const std::string rate = live.kbps > 0 ? std::to_string(live.kbps) + "k" : std::to_string(br) + "M";
  const std::string bufsize = live.kbps > 0
                                  ? std::to_string(std::max<std::int64_t>(50, live.kbps / 8)) + "k"
                                  : std::to_string(std::max<std::int64_t>(2, br / 2)) + "M";
  args.insert(args.end(), {"-c:v", a.enc, "-b:v", rate, "-maxrate", rate, "-bufsize", bufsize,
                           "-g", std::to_string(std::max<std::int64_t>(30, fpsValue)), "-bf", "0"});
  if (a.enc == "libx264") {
    args.insert(args.end(), {"-preset", "ultrafast", "-tune", "zerolatency", "-aud", "1"});
  } else if (a.enc == "h264_nvenc" || a.enc == "hevc_nvenc") {
    args.insert(args.end(), {"-preset", "p3", "-tune", "ull", "-zerolatency", "1", "-aud", "1"});
  }
  if (a.isHevc) {
    args.insert(args.end(), {"-f", "hevc", "pipe:1"});
  } else {
    // FLV writes each packet as soon as it is encoded, with its size: the reader knows where
    // a picture ends without waiting for the next one to begin.
    args.insert(args.end(), {"-f", "flv", "-flvflags", "no_duration_filesize", "-flush_packets",
                             "1", "pipe:1"});
  }
  return args;
}

namespace {

struct RungResult {
  bool produced = false;
  std::string stderrText;
  std::optional<std::string> readError;
  Status start;  // failed when the rung's first encoder could not start
};

using Clock = std::chrono::steady_clock;

// The arguments of a process that loads and then waits: a first input, a one-picture image on
// its standard input, is opened (and read) before the grab, and is not used.
std::vector<std::string> gatedArgs(std::vector<std::string> args) {
  const std::vector<std::string> gate = {"-f", "pgm_pipe", "-probesize", "32", "-analyzeduration",
                                         "0", "-i", "pipe:0"};
  args.insert(args.begin(), gate.begin(), gate.end());
  const auto vf = std::find(args.begin(), args.end(), "-vf");
  args.insert(vf, {"-map", "1:v"});
  return args;
}

// One ffmpeg process of a rung with its reader: FLV for H.264 (each picture leaves when its
// last byte is read), Annex B through the framer for HEVC, which FLV cannot carry here.
struct EncoderProcess {
  std::unique_ptr<Process> proc;
  std::optional<annexBFramer> framer;
  std::optional<FlvAvcReader> flv;
  int outFd = -1, errFd = -1;
  std::string stderrText;
  std::optional<std::string> readError;
  bool produced = false;
  Clock::time_point started;

  // `gated`: the process waits, loaded, until open() (see gatedArgs).
  Status start(std::stop_token ctx, const std::string& ffmpeg, const attempt& a,
               const std::vector<std::string>& args, bool gated = false) {
    ProcessOptions opts{ffmpeg, gated ? gatedArgs(args) : args};
    if (gated) opts.in = Stdio::kPipe;
    return startWith(ctx, std::move(opts), a.isHevc);
  }
  // Starts `opts` (its output and error piped here) read as FLV, or as Annex B for HEVC.
  Status startWith(std::stop_token ctx, ProcessOptions opts, bool hevc) {
    opts.out = Stdio::kPipe;
    opts.err = Stdio::kPipe;
    // Its own group: stopping the encoder also stops what it started (a wrapper script's
    // encoder, say), so that nothing is left behind.
    opts.ownGroup = true;
    started = Clock::now();
    auto made = Process::Start(opts);
    if (!made.ok()) return std::move(made).error();
    proc = std::move(made).value();
    proc->StopOn(ctx, /*graceful=*/false);
    if (hevc) {
      framer.emplace(true);
    } else {
      flv.emplace();
    }
    outFd = proc->Stdout().Get();
    errFd = proc->Stderr().Get();
    return {};
  }
  // Lets a gated process go on: it reads the tiny picture that ends its wait and its input's
  // end, then opens the grab. False when it could not be told (it is then of no use).
  bool open() {
    static constexpr char kGate[] = "P5\n2 2\n255\n\0\0\0\0";
    UniqueFd in = std::move(proc->Stdin());
    const bool ok = in && ::write(in.Get(), kGate, sizeof kGate - 1) ==
                              static_cast<ssize_t>(sizeof kGate - 1);
    started = Clock::now();
    return ok;
  }
  // Reads what standard error has; false once it is closed.
  void readErr() {
    char buf[4096];
    const ssize_t n = ::read(errFd, buf, sizeof buf);
    if (n > 0) {
      if (stderrText.size() < kMaxStderrBytes) stderrText.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      errFd = -1;
    }
  }
  // Reads a piece of output into the reader, which emits the units it completes.
  void readOut(std::vector<std::uint8_t>& piece, const annexBFramer::EmitFunc& emit,
               std::stop_token ctx, std::int64_t& readAt, bool tracing) {
    const ssize_t n = ::read(outFd, piece.data(), piece.size());
    if (n > 0) {
      if (tracing) readAt = UnixMicros();
      const std::span<const std::uint8_t> got{piece.data(), static_cast<std::size_t>(n)};
      if (!flv) {
        framer->feed(got, emit, readAt);
      } else if (Status fed = flv->feed(got, emit, readAt); !fed.ok()) {
        // A stream we cannot read is this rung's failure, not something to guess around.
        readError = std::move(fed).message();
        proc->Signal(SIGKILL);
        outFd = -1;
      }
    } else if (n == 0) {
      if (flv && !ctx.stop_requested()) {
        if (Status end = flv->finish(); !end.ok()) readError = std::move(end).message();
      }
      outFd = -1;
    } else if (errno != EINTR) {
      readError = std::string("read |0: ") + std::strerror(errno);
      outFd = -1;
    }
  }
  // Ends the process now (its output is no longer wanted) and reaps it.
  void kill() {
    if (!proc) return;
    proc->Signal(SIGKILL);
    proc->Wait();
    proc.reset();
    outFd = errFd = -1;
  }
  std::int64_t unitStamp() const { return flv ? flv->unitStamp() : framer->unitStamp(); }
};

// Runs one rung to its end: output into the reader and on to `frame`, standard error kept.
// All pipes are read in one poll loop so that a talkative encoder never blocks on a full
// standard error pipe while we wait for its picture.
//
// A running ffmpeg takes neither a key request nor a new rate, so the rung answers both by
// starting its encoder again (the new process's first picture is a key picture). The new
// process starts beside the old one, whose pictures keep coming until the new one's first
// picture; then the old one is killed before that picture is passed on, so one process at a
// time feeds `frame`. Restarts are at most one per kEncoderRestartGap (kEncoderCutGap for a lower
// rate); a request made while one is under way is served by it.
RungResult runRung(std::stop_token ctx, const std::string& ffmpeg, const attempt& a,
                   const std::function<std::vector<std::string>(RateTarget)>& argsFor,
                   const FrameFunc& frame, OutputSize out, StreamControl* control,
                   RateTarget start) {
  RungResult r;
  // What the running process was given: the record's start rate, else none (its bitrate).
  RateTarget live = start;
  auto cur = std::make_unique<EncoderProcess>();
  if (Status started = cur->start(ctx, ffmpeg, a, argsFor(live)); !started.ok()) {
    r.start = std::move(started);
    return r;
  }
  std::unique_ptr<EncoderProcess> next;
  RateTarget nextLive;
  bool switched = false;  // the next process has passed on its first picture
  Clock::time_point lastRestart = cur->started;
  // A spare: the next process, started ahead with the running one's settings and waiting
  // before its grab (loading ffmpeg is a good part of a start). A key request opens it; a new
  // rate makes it stale. One that ends by itself is not made again for this rung.
  std::unique_ptr<EncoderProcess> spare;
  RateTarget spareLive;
  bool spareFailed = false;
  auto dropSpare = [&](bool failed) {
    spare->kill();
    spare.reset();
    spareFailed = spareFailed || failed;
  };
  bool wantKey = false;
  std::optional<RateTarget> wantRate;

  UnitTrace* const trace = UnitTrace::FromEnv();
  std::int64_t readAt = 0;  // when the piece in the reader was read; only kept for the trace
  auto emitFrom = [&](EncoderProcess& p, MediaBuffer unit, bool key) {
    r.produced = true;
    p.produced = true;
    if (!trace) {
      frame(std::move(unit), key, a.isHevc, out.width, out.height);
      return;
    }
    const std::uint64_t k = UnitKey(unit.PayloadSpan());
    const std::size_t size = unit.PayloadSize();
    frame(std::move(unit), key, a.isHevc, out.width, out.height);
    // Written once the unit is on its way: complete in the pipe, and able to leave.
    trace->Write(k, size, {p.unitStamp(), readAt});
  };
  const annexBFramer::EmitFunc emitCur = [&](MediaBuffer unit, bool key) {
    emitFrom(*cur, std::move(unit), key);
  };
  const annexBFramer::EmitFunc emitNext = [&](MediaBuffer unit, bool key) {
    if (!switched) {
      // From here on only the new process feeds the stream: the old one is read no more.
      switched = true;
      cur->kill();
    }
    emitFrom(*next, std::move(unit), key);
  };
  auto promote = [&] {
    cur = std::move(next);
    live = nextLive;
    switched = false;
  };
  auto restartFailed = [&](const std::string& why) {
    LogLine("[NativeEngine/Linux] FFmpeg encoder restart failed (" + a.enc + "): " + why);
    next->kill();
    next.reset();
  };

  std::vector<std::uint8_t> piece(kReadPiece);
  const int wakeFd = control ? control->WakeFd() : -1;
  while (cur->outFd >= 0 || next) {
    const Clock::time_point now = Clock::now();
    const auto gap = wantRate && wantRate->kbps < live.kbps ? kEncoderCutGap : kEncoderRestartGap;
    if (control && (wantKey || wantRate) && !next && now - lastRestart >= gap) {
      RateTarget target = live;
      if (wantRate) {
        target.kbps = wantRate->kbps;
        if (wantRate->fps > 0) target.fps = wantRate->fps;
      }
      wantKey = false;
      wantRate.reset();
      lastRestart = now;
      nextLive = target;
      if (spare && spareLive.kbps == target.kbps && spareLive.fps == target.fps) {
        next = std::move(spare);
        if (!next->open()) restartFailed("the spare encoder could not be started");
      } else {
        if (spare) dropSpare(false);
        next = std::make_unique<EncoderProcess>();
        if (Status started = next->start(ctx, ffmpeg, a, argsFor(target)); !started.ok()) {
          restartFailed(started.message());
        }
      }
    }
    if (control && !spare && !spareFailed && !next && cur->produced) {
      spare = std::make_unique<EncoderProcess>();
      spareLive = live;
      if (!spare->start(ctx, ffmpeg, a, argsFor(live), /*gated=*/true).ok()) {
        spare.reset();
        spareFailed = true;
      }
    }
    if (next && Clock::now() - next->started > kEncoderRestartDeadline) {
      restartFailed("no picture within " + std::to_string(std::chrono::milliseconds(kEncoderRestartDeadline).count()) + " ms");
    }

    pollfd fds[7];
    nfds_t nfds = 0;
    auto add = [&](int fd) {
      fds[nfds] = {fd, POLLIN, 0};
      return fd >= 0 ? static_cast<int>(nfds++) : -1;
    };
    const int iCurOut = add(cur->outFd), iCurErr = add(cur->errFd);
    const int iNextOut = add(next ? next->outFd : -1), iNextErr = add(next ? next->errFd : -1);
    const int iWake = add(wakeFd);
    const int iSpareOut = add(spare ? spare->outFd : -1);
    const int iSpareErr = add(spare ? spare->errFd : -1);
    int timeout = -1;
    auto msUntil = [](Clock::time_point t) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
      return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
    };
    if (next) {
      timeout = msUntil(next->started + kEncoderRestartDeadline);
    } else if (wantKey || wantRate) {
      timeout = msUntil(lastRestart + gap);
    }
    if (::poll(fds, nfds, timeout) < 0) {
      if (errno == EINTR) continue;
      r.readError = std::string("poll: ") + std::strerror(errno);
      break;
    }
    auto ready = [&](int i) { return i >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)); };
    // A waiting spare says nothing: any output, or its end, means it is of no use.
    if (spare && (ready(iSpareOut) || ready(iSpareErr))) dropSpare(true);
    if (ready(iWake)) {
      const StreamControl::Requests got = control->Take();
      // A request made while a new process starts is served by its first picture.
      wantKey = wantKey || (got.key && !next);
      if (got.rate) wantRate = got.rate;
    }
    if (ready(iCurErr)) cur->readErr();
    if (ready(iCurOut)) cur->readOut(piece, emitCur, ctx, readAt, trace != nullptr);
    if (next && ready(iNextErr)) next->readErr();
    if (next && ready(iNextOut)) {
      next->readOut(piece, emitNext, ctx, readAt, trace != nullptr);
      if (switched) {
        promote();
        continue;
      }
      if (next->outFd < 0) {
        const std::string_view said = TrimSpace(next->stderrText);
        restartFailed(said.empty() ? next->readError.value_or("ended without a picture")
                                   : std::string(said));
        continue;
      }
    }
    // The running process ended by itself while its successor starts: the successor goes on.
    if (cur->outFd < 0 && next) {
      cur->kill();
      promote();
    }
  }
  if (spare) spare->kill();
  if (cur->proc) {
    // Whatever it still says on standard error after closing its output belongs to the error.
    while (cur->errFd >= 0) {
      char buf[4096];
      const ssize_t n = ::read(cur->errFd, buf, sizeof buf);
      if (n <= 0) break;
      if (cur->stderrText.size() < kMaxStderrBytes) {
        cur->stderrText.append(buf, static_cast<size_t>(n));
      }
    }
    cur->proc->Wait();
  }
  r.stderrText = std::move(cur->stderrText);
  if (!r.readError) r.readError = cur->readError;
  return r;
}

}  // namespace

void RunCapturePaths(const CapturePathTable& paths, std::stop_token ctx, const FrameFunc& frame,
                     const CaptureRecord& rec, StreamControl* control) {
  for (const CapturePath& p : paths) {
    if (ctx.stop_requested()) return;
    if (p.takes && !p.takes(rec)) continue;
    const Status ran = p.run(ctx, frame, rec, control);
    if (ran.ok() || ctx.stop_requested()) return;
    LogLine(p.failureLine(ran.message()));
  }
}

CapturePath X11GrabPath() {
  return {"x11grab", nullptr, runFFmpegFallback, [](const std::string& err) {
            return "[NativeEngine/Linux] FFmpeg x11grab stream ended with error: " + err;
          }};
}

namespace {

std::string x11Display() {
  std::string display(TrimSpace(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  return display.empty() ? ":0" : display;
}

}  // namespace

Status runFFmpegFallback(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
                         StreamControl* control) {
  const std::string ffmpeg = findFFmpegBin();
  if (ffmpeg.empty()) return Status::Error("ffmpeg binary not installed");
  const std::string display = x11Display();
  const EncoderDevices devices = encoderDevices();
  const OutputSize out = outputSize(captureSize(rec.monitor), rec.cfg.MaxW, rec.cfg.MaxH);
  Status kept;  // ok when no rung said why it failed
  for (const attempt& a : buildEncoderLadder(rec.cfg.Codec == "hevc", devices)) {
    if (ctx.stop_requested()) return Status::Error(kContextCanceled);
    const auto argsFor = [&](RateTarget live) {
      return ffmpegArgs(a, rec, display, devices, live);
    };
    const RungResult r = runRung(ctx, ffmpeg, a, argsFor, frame, out, control, rec.start);
    if (!r.start.ok()) {
      kept = r.start;
      continue;
    }
    if (r.produced || ctx.stop_requested()) return {};
    const std::string_view said = TrimSpace(r.stderrText);
    if (!said.empty()) {
      kept = Status::Error("ffmpeg(" + a.enc + "): " + std::string(said));
    } else if (r.readError) {
      kept = Status::Error(*r.readError);
    }
  }
  return kept;
}

// The live encoder ------------------------------------------------------------------------

namespace {

// Set once a live encoder said this machine lacks a piece of it: later streams go straight to
// the grab instead of starting it again to hear the same.
std::atomic<bool> gLiveMissing{false};

}  // namespace

std::vector<std::string> liveEncoderArgs(const CaptureRecord& rec, const std::string& display,
                                         RateTarget live) {
  if (live.kbps > 0) live.kbps = clampRateTarget(live).kbps;
  const std::int64_t fps = live.fps > 0 ? clampFPS(live.fps) : rec.cfg.FPS;
  const std::int64_t kbps = live.kbps > 0 ? live.kbps : rec.cfg.Bitrate * 1000;
  // As the grab's encoder: half a second of buffer at the asked rate, an eighth of one at a
  // rate the path was measured for (a key picture then never comes as a burst larger than the
  // path's queue).
  const std::int64_t vbvMs = live.kbps > 0 ? 125 : 500;
  const OutputSize cap = captureSize(rec.monitor);
  const OutputSize out = outputSize(cap, rec.cfg.MaxW, rec.cfg.MaxH);
  auto num = [](std::int64_t v) { return std::to_string(v); };
  return {display,
          num(std::max<std::int64_t>(0, rec.monitor.Left)),
          num(std::max<std::int64_t>(0, rec.monitor.Top)),
          num(cap.width),
          num(cap.height),
          num(out.width),
          num(out.height),
          num(fps),
          num(kbps),
          num(vbvMs),
          num(std::max<std::int64_t>(30, fps))};
}

bool liveEncoderTakes(const CaptureRecord& rec) {
  // A hardware encoder, where there is one, costs the machine far less than x264: the grab's
  // ladder then goes first, key requests and all.
  return rec.cfg.Codec != "hevc" && !gLiveMissing.load() &&
         buildEncoderLadder(false, encoderDevices()).front().enc == "libx264";
}

void forgetLiveEncoderMissing() { gLiveMissing.store(false); }

Status runX11LiveEncoder(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
                         StreamControl* control, std::string_view program) {
  const std::string display = x11Display();
  const OutputSize out = outputSize(captureSize(rec.monitor), rec.cfg.MaxW, rec.cfg.MaxH);
  UnitTrace* const trace = UnitTrace::FromEnv();
  RateTarget live = rec.start;
  bool produced = false;
  std::vector<std::uint8_t> piece(kReadPiece);
  const int wakeFd = control ? control->WakeFd() : -1;
  // One helper per frame rate: it takes a new bit rate and key requests as it runs; a new
  // frame rate (asked only at the bit rate's floor) starts another.
  for (;;) {
    ProcessOptions opts;
    if (!HelperProcessOptions(program, liveEncoderArgs(rec, display, live), opts).ok()) {
      return Status::Error("python3 not found");
    }
    opts.in = Stdio::kPipe;
    EncoderProcess p;
    if (Status started = p.startWith(ctx, std::move(opts), false); !started.ok()) return started;
    UniqueFd commands = std::move(p.proc->Stdin());
    ::fcntl(commands.Get(), F_SETFL, ::fcntl(commands.Get(), F_GETFL) | O_NONBLOCK);
    const std::int64_t fps = live.fps > 0 ? clampFPS(live.fps) : rec.cfg.FPS;
    // Its first picture is a key picture: the gap runs from its start.
    Clock::time_point lastKey = p.started;
    bool heldKey = false;
    bool restart = false;
    std::int64_t readAt = 0;
    const annexBFramer::EmitFunc emit = [&](MediaBuffer unit, bool key) {
      produced = true;
      p.produced = true;
      if (key) {
        // Any key picture serves a request made before it, and starts the gap.
        lastKey = Clock::now();
        heldKey = false;
      }
      if (!trace) {
        frame(std::move(unit), key, false, out.width, out.height);
        return;
      }
      const std::uint64_t k = UnitKey(unit.PayloadSpan());
      const std::size_t size = unit.PayloadSize();
      frame(std::move(unit), key, false, out.width, out.height);
      trace->Write(k, size, {p.unitStamp(), readAt});
    };
    while (p.outFd >= 0 && !restart) {
      pollfd fds[3] = {{p.outFd, POLLIN, 0}, {p.errFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int timeout = -1;
      if (heldKey) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(lastKey + kLiveKeyGap -
                                                                      Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, 60'000));
      }
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        p.readError = std::string("poll: ") + std::strerror(errno);
        break;
      }
      auto ready = [&](int i) {
        return fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR));
      };
      if (ready(2)) {
        const StreamControl::Requests got = control->Take();
        heldKey = heldKey || got.key;
        if (got.rate) {
          live.kbps = got.rate->kbps;
          if (got.rate->fps > 0 && got.rate->fps != fps) {
            live.fps = got.rate->fps;
            restart = true;
            continue;
          }
          WriteStreamCommand(commands.Get(), rateCommandLine(*got.rate));
        }
      }
      // Key pictures are several times a picture's size: at most one per gap, so that a
      // viewer's repeated asking never fills the path with them.
      if (heldKey && Clock::now() - lastKey >= kLiveKeyGap) {
        WriteStreamCommand(commands.Get(), keyCommandLine());
        lastKey = Clock::now();
        heldKey = false;
      }
      if (ready(1)) p.readErr();
      if (ready(0)) p.readOut(piece, emit, ctx, readAt, trace != nullptr);
    }
    if (restart) {
      p.kill();
      continue;
    }
    // Output closed: the helper is ending; one that lingers is ended. Then what it said.
    commands.Reset();
    if (!p.proc->EndedWithin(std::chrono::seconds(2))) p.proc->Signal(SIGKILL);
    const ExitStatus status = p.proc->Wait();
    for (pollfd f{p.errFd, POLLIN, 0}; p.errFd >= 0 && ::poll(&f, 1, 500) > 0; f.fd = p.errFd) {
      p.readErr();
    }
    if (ctx.stop_requested() || produced) return {};
    const std::string said(TrimSpace(p.stderrText));
    if (status.exited && status.code == kLiveEncoderMissing) {
      gLiveMissing.store(true);
      return Status::Error(said.empty() ? "live encoder unavailable" : said);
    }
    if (!said.empty()) return Status::Error(said);
    return Status::Error(p.readError.value_or("ended without a picture"));
  }
}

CapturePath X11LiveEncoderPath() {
  return {"x11-live", liveEncoderTakes,
          [](std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
             StreamControl* control) {
            return runX11LiveEncoder(ctx, frame, rec, control, kX11LiveEncoderHelper);
          },
          [](const std::string& err) {
            return "[NativeEngine/Linux] Live X11 encoder ended with error: " + err +
                   "; using the FFmpeg grab";
          }};
}

}  // namespace qrc
