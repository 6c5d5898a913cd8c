#include "engine/capture_video.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "engine/engine_linux.h"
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
                                    const std::string& display, const EncoderDevices& devices) {
  const auto fps = std::to_string(rec.cfg.FPS);
  const std::int64_t br = rec.cfg.Bitrate;
  const OutputSize cap = captureSize(rec.monitor);
  const OutputSize out = outputSize(cap, rec.cfg.MaxW, rec.cfg.MaxH);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning",  "-fflags",
                                   "nobuffer",     "-flags",    "low_delay"};
  if (a.vaapi) args.insert(args.end(), {"-vaapi_device", devices.vaapi});
  args.insert(args.end(), {"-f", "x11grab", "-framerate", fps, "-draw_mouse", "1", "-video_size",
                           std::to_string(cap.width) + "x" + std::to_string(cap.height), "-i",
                           display + "+" + std::to_string(rec.monitor.Left) + "," +
                               std::to_string(rec.monitor.Top)});
  const std::string scale = "scale=" + std::to_string(out.width) + ":" +
                            std::to_string(out.height) + ":flags=fast_bilinear,";
  args.insert(args.end(), {"-vf", scale + (a.vaapi ? "format=nv12,hwupload" : "format=yuv420p")});
  const std::string rate = std::to_string(br) + "M";
  args.insert(args.end(),
              {"-c:v", a.enc, "-b:v", rate, "-maxrate", rate, "-bufsize",
               std::to_string(std::max<std::int64_t>(2, br / 2)) + "M", "-g",
               std::to_string(std::max<std::int64_t>(30, rec.cfg.FPS)), "-bf", "0"});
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
  std::optional<std::string> startError;
};

// Runs one rung to its end: output into the framer and on to `frame`, standard error kept.
// Both pipes are read in one poll loop so that a talkative encoder never blocks on a full
// standard error pipe while we wait for its picture.
RungResult runRung(std::stop_token ctx, const std::string& ffmpeg, const attempt& a,
                   const std::vector<std::string>& args, const FrameFunc& frame, OutputSize out) {
  RungResult r;
  ProcessOptions opts{ffmpeg, args};
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kPipe;
  // Its own group: stopping the encoder also stops what it started (a wrapper script's
  // encoder, say), so that nothing is left behind.
  opts.ownGroup = true;
  std::string error;
  auto proc = Process::Start(opts, error);
  if (!proc) {
    r.startError = error;
    return r;
  }
  proc->StopOn(ctx, /*graceful=*/false);
  // H.264 comes in FLV (each picture leaves when its last byte is read); HEVC, which FLV
  // cannot carry here, as Annex B through the framer.
  std::optional<annexBFramer> framer;
  std::optional<FlvAvcReader> flv;
  if (a.isHevc) {
    framer.emplace(true);
  } else {
    flv.emplace();
  }
  UnitTrace* const trace = UnitTrace::FromEnv();
  std::int64_t readAt = 0;  // when the piece in the framer was read; only kept for the trace
  const annexBFramer::EmitFunc emit = [&](MediaBuffer unit, bool key) {
    r.produced = true;
    if (!trace) {
      frame(std::move(unit), key, a.isHevc, out.width, out.height);
      return;
    }
    const std::uint64_t k = unitKey(unit.PayloadSpan());
    const std::size_t size = unit.PayloadSize();
    frame(std::move(unit), key, a.isHevc, out.width, out.height);
    // Written once the unit is on its way: complete in the pipe, and able to leave.
    trace->Write(k, size, {flv ? flv->unitStamp() : framer->unitStamp(), readAt});
  };
  std::vector<std::uint8_t> piece(kReadPiece);
  int outFd = proc->Stdout().Get(), errFd = proc->Stderr().Get();
  while (outFd >= 0) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(fds, errFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      r.readError = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (errFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n > 0) {
        if (r.stderrText.size() < kMaxStderrBytes) r.stderrText.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        errFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(outFd, piece.data(), piece.size());
      if (n > 0) {
        if (trace) readAt = unixMicros();
        const std::span<const std::uint8_t> got{piece.data(), static_cast<std::size_t>(n)};
        if (!flv) {
          framer->feed(got, emit, readAt);
        } else if (!flv->feed(got, emit, readAt)) {
          // A stream we cannot read is this rung's failure, not something to guess around.
          r.readError = *flv->Error();
          proc->Signal(SIGKILL);
          outFd = -1;
        }
      } else if (n == 0) {
        if (flv && !flv->finish() && !ctx.stop_requested()) r.readError = *flv->Error();
        outFd = -1;
      } else if (errno != EINTR) {
        r.readError = std::string("read |0: ") + std::strerror(errno);
        outFd = -1;
      }
    }
  }
  // Whatever it still says on standard error after closing its output belongs to the error.
  while (errFd >= 0) {
    char buf[4096];
    const ssize_t n = ::read(errFd, buf, sizeof buf);
    if (n <= 0) break;
    if (r.stderrText.size() < kMaxStderrBytes) r.stderrText.append(buf, static_cast<size_t>(n));
  }
  proc->Wait();
  return r;
}

}  // namespace

void runCapturePaths(const CapturePathTable& paths, std::stop_token ctx, const FrameFunc& frame,
                     const CaptureRecord& rec) {
  for (const CapturePath& p : paths) {
    if (ctx.stop_requested()) return;
    if (p.takes && !p.takes(rec)) continue;
    const CaptureError err = p.run(ctx, frame, rec);
    if (!err || ctx.stop_requested()) return;
    LogLine(p.failureLine(*err));
  }
}

CapturePath x11GrabPath() {
  return {"x11grab", nullptr, runFFmpegFallback, [](const std::string& err) {
            return "[NativeEngine/Linux] FFmpeg x11grab stream ended with error: " + err;
          }};
}

CaptureError runFFmpegFallback(std::stop_token ctx, const FrameFunc& frame,
                               const CaptureRecord& rec) {
  const std::string ffmpeg = findFFmpegBin();
  if (ffmpeg.empty()) return std::string("ffmpeg binary not installed");
  std::string display(TrimSpace(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  if (display.empty()) display = ":0";
  const EncoderDevices devices = encoderDevices();
  const OutputSize out = outputSize(captureSize(rec.monitor), rec.cfg.MaxW, rec.cfg.MaxH);
  CaptureError kept;
  for (const attempt& a : buildEncoderLadder(rec.cfg.Codec == "hevc", devices)) {
    if (ctx.stop_requested()) return kContextCanceled;
    const RungResult r = runRung(ctx, ffmpeg, a, ffmpegArgs(a, rec, display, devices), frame, out);
    if (r.startError) {
      kept = *r.startError;
      continue;
    }
    if (r.produced || ctx.stop_requested()) return std::nullopt;
    const std::string_view said = TrimSpace(r.stderrText);
    if (!said.empty()) {
      kept = "ffmpeg(" + a.enc + "): " + std::string(said);
    } else if (r.readError) {
      kept = *r.readError;
    }
  }
  return kept;
}

}  // namespace qrc
