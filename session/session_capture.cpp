/*
 * Forwards a session's capture calls to the native engine and answers in its place when the
 * pointer is null. Starts then return an error, the calls on a running stream do nothing, and the
 * monitor list comes from the tools. The replacement capture does not go through the engine, so it
 * can run without one.
 */
#include "session/session_capture.h"

namespace qrc {
namespace {

class EngineCapture final : public SessionCapture {
 public:
  explicit EngineCapture(NativeEngine* engine) : engine_(engine) {}

  bool Loaded() override { return engine_ && engine_->Loaded(); }
  std::vector<MonitorInfo> Monitors() override {
    return engine_ ? engine_->ListMonitors() : ListMonitorsFromTools();
  }
  NativeEngine::StartResult StartVideo(const CaptureRecord& rec, VideoCallbackFunc frames,
                                       std::function<void()> onEnded) override {
    // Neither callback is kept or called on this path, so the caller learns of the failure from
    // the result alone, not through onEnded.
    if (!engine_) return Status::Error("no engine");
    return engine_->StartVideo(rec, std::move(frames), std::move(onEnded));
  }
  NativeEngine::StartResult StartAudio(std::int64_t rate, AudioCallbackFunc chunks,
                                       std::function<void()> onEnded) override {
    if (!engine_) return Status::Error("no engine");
    return engine_->StartAudio(rate, std::move(chunks), std::move(onEnded));
  }
  void StopStream(StreamHandle h) override {
    if (engine_) engine_->StopVideo(h);  // the same operation stops audio handles
  }
  void SetRate(StreamHandle h, RateTarget t) override {
    if (engine_) engine_->SetRate(h, t);
  }
  void RequestIDR(StreamHandle h) override {
    if (engine_) engine_->RequestIDR(h);
  }
  Status RunReplacement(std::stop_token ctx, const FrameFunc& frames,
                        const CaptureRecord& rec, StreamControl* control) override {
    return runFFmpegFallback(std::move(ctx), frames, rec, control);
  }

 private:
  // Borrowed, not owned: the engine has to outlive this object.
  NativeEngine* const engine_;
};

}  // namespace

std::unique_ptr<SessionCapture> engineCapture(NativeEngine* engine) {
  return std::make_unique<EngineCapture>(engine);
}

}  // namespace qrc
