#pragma once

// What a session's media tasks need of the desktop: the engine's streams and the replacement
// X11 grab. Sessions use the engine through it; tests put a fake in its place.

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "engine/capture_video.h"
#include "engine/engine_linux.h"

namespace qrc {

class SessionCapture {
 public:
  virtual ~SessionCapture() = default;
  virtual bool Loaded() = 0;
  // Never empty.
  virtual std::vector<MonitorInfo> Monitors() = 0;
  // `onEnded` runs when the stream ends by itself (not by StopStream).
  // `rec` (captureRecord) names the monitor the session picked; nobody picks it again.
  virtual NativeEngine::StartResult StartVideo(const CaptureRecord& rec, VideoCallbackFunc frames,
                                               std::function<void()> onEnded) = 0;
  virtual NativeEngine::StartResult StartAudio(std::int64_t rate, AudioCallbackFunc chunks,
                                               std::function<void()> onEnded) = 0;
  virtual void StopStream(StreamHandle h) = 0;
  virtual void RequestIDR(StreamHandle h) = 0;
  virtual void SetRate(StreamHandle h, RateTarget t) = 0;
  // Runs the replacement capture until it ends or `ctx` is cancelled; `control` brings it key
  // requests and new rates as a stream's control does.
  virtual Status RunReplacement(std::stop_token ctx, const FrameFunc& frames,
                                const CaptureRecord& rec, StreamControl* control) = 0;
};

// The engine's capture; with no engine, only the replacement grab and the tools' monitor list.
std::unique_ptr<SessionCapture> engineCapture(NativeEngine* engine);

}  // namespace qrc
