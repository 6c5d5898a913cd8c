// The engine's capture streams: video (a capture thread per stream, ending in the X11 grab)
// and audio (parec and a reader thread per stream).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "engine/capture_video.h"
#include "engine/desktop_probes.h"
#include "engine/engine_linux.h"
#include "engine/internal/capture_audio.h"
#include "media/unit_trace.h"

namespace qrc {
void NativeEngine::setCapturePaths(CapturePathTable paths) {
  std::lock_guard lk(hookMu_);
  capturePaths_ = std::move(paths);
}

NativeEngine::StartResult NativeEngine::StartVideo(const CaptureRecord& rec,
                                                   VideoCallbackFunc callback,
                                                   std::function<void()> onEnded) {
  if (!loaded_) return Status::Error("ffmpeg not found on Linux");
  // A context of its own: the stream outlives nothing but its handle.
  std::stop_source ctx;
  auto control = std::make_shared<StreamControl>();
  const StreamHandle h = fileStream({[ctx]() mutable { ctx.request_stop(); }, nullptr, control});
  CapturePathTable paths;
  {
    std::lock_guard lk(hookMu_);
    paths = capturePaths_;
  }
  // The thread needs nothing of the engine: it may outlive a stopped stream by a moment.
  std::thread([token = ctx.get_token(), cb = std::move(callback), rec, paths = std::move(paths),
               control = std::move(control), ended = std::move(onEnded)]() mutable {
    captureThread(token, std::move(cb), std::move(rec), std::move(paths), std::move(control),
                  std::move(ended));
  }).detach();
  return h;
}

std::shared_ptr<StreamControl> NativeEngine::streamControl(StreamHandle h) {
  std::lock_guard lk(mu_);
  const auto it = streams_.find(h);
  return it == streams_.end() ? nullptr : it->second.control;
}

void NativeEngine::RequestIDR(StreamHandle h) {
  if (auto control = streamControl(h)) control->RequestKey();
}

void NativeEngine::SetRate(StreamHandle h, RateTarget t) {
  if (auto control = streamControl(h)) control->SetRate(t);
}

void NativeEngine::captureThread(std::stop_token ctx, VideoCallbackFunc callback, CaptureRecord rec,
                                 CapturePathTable paths, std::shared_ptr<StreamControl> control,
                                 std::function<void()> onEnded) {
  const FrameFunc wrapper = [&callback](MediaBuffer unit, bool key, bool hevc, std::uint32_t w,
                                        std::uint32_t h) {
    if (!callback) return;
    const auto flags = static_cast<std::uint8_t>((key ? 1 : 0) | (hevc ? 2 : 0));
    callback(std::move(unit), flags, w, h, static_cast<std::uint64_t>(UnixMicros()));
  };
  try {
    RunCapturePaths(paths, ctx, wrapper, rec, control.get());
  } catch (const std::exception& e) {
    LogLine(std::string("[NativeEngine/Linux] Capture thread failed: ") + e.what());
  } catch (...) {
    LogLine("[NativeEngine/Linux] Capture thread failed");
  }
  // The stream's owner still wants it: tell it, so that it can start a new one.
  if (!ctx.stop_requested() && onEnded) onEnded();
}

std::string detectLinuxMonitorAudioSource() {
  if (auto out = RunDesktopTool("pactl", {"get-default-sink"})) {
    // One sink name on one line. Anything else (a control byte, a NUL that exec would cut the
    // argument at, a second line) is not a name to hand the recorder: the default is.
    const std::string_view sink = TrimSpace(*out);
    const bool plain = std::all_of(sink.begin(), sink.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
    if (!sink.empty() && plain) return std::string(sink) + ".monitor";
  }
  return "@DEFAULT_MONITOR@";
}

std::size_t audioChunkBytes(std::int64_t rate) {
  return static_cast<std::size_t>(std::max<std::int64_t>(960, rate * 4 / 50));
}

NativeEngine::StartResult NativeEngine::StartAudio(std::int64_t rateArg, AudioCallbackFunc callback,
                                                   std::function<void()> onEnded) {
  if (tools_.parec.empty()) return Status::Error("parec not found");
  const std::string source = detectLinuxMonitorAudioSource();
  const std::int64_t rate = rateArg < 1 ? 24000 : rateArg;
  ProcessOptions opts{tools_.parec,
                      {"--raw", "--format=s16le", "--channels=2", "--rate=" + std::to_string(rate),
                       "--latency-msec=20", "--device=" + source}};
  opts.out = Stdio::kPipe;
  opts.ownGroup = true;  // stopping the recorder stops whatever it started too
  auto made = Process::Start(opts);
  if (!made.ok()) return std::move(made).error();
  std::shared_ptr<Process> parec = std::move(made).value();
  std::stop_source ctx;
  parec->StopOn(ctx.get_token(), /*graceful=*/false);
  const StreamHandle h = fileStream({[ctx]() mutable { ctx.request_stop(); }, parec});

  std::thread([parec, cb = std::move(callback), rate, token = ctx.get_token(),
               onEnd = std::move(onEnded)] {
    try {
      readAudio(*parec, cb, rate);
    } catch (const std::exception& e) {
      LogLine(std::string("[NativeEngine/Linux] Audio reader failed: ") + e.what());
    } catch (...) {
      LogLine("[NativeEngine/Linux] Audio reader failed");
    }
    parec->Signal(SIGKILL);
    parec->Wait();
    if (!token.stop_requested() && onEnd) onEnd();
  }).detach();
  return h;
}

void NativeEngine::readAudio(Process& parec, const AudioCallbackFunc& cb, std::int64_t rate) {
  {
    const std::size_t chunk = audioChunkBytes(rate);
    const int fd = parec.Stdout().Get();
    for (;;) {
      MediaBuffer buf(chunk);
      std::size_t got = 0;
      bool ended = false;
      while (got < chunk) {
        const ssize_t n = ::read(fd, buf.Payload() + got, chunk - got);
        if (n > 0) {
          got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          ended = true;
          break;
        }
      }
      if (got > 0 && cb) {
        // A short last chunk goes out at its own length.
        cb(got == chunk ? std::move(buf) : MediaBuffer::CopyOf({buf.Payload(), got}), 2,
           static_cast<std::uint32_t>(rate));
      }
      if (ended) break;
    }
  }
}

}  // namespace qrc
