#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "engine/stream_config.h"

namespace qrc {

class StreamControl;

std::int64_t clampFPS(std::int64_t fps);

// One way of getting a monitor's picture. A video stream's capture thread goes down the
// engine's table of paths in order: it skips a path that does not take the record, runs the
// next one, and stops at the first that ran (ended, or was stopped); a path that fails logs its
// line and the next one follows. Every path has this signature and stops when `ctx` is
// cancelled (a helper with its group: SIGTERM, grace, SIGKILL; the X11 grab: SIGKILL). The
// stream's control (null: nobody asks) brings key requests and new rates while it runs.
struct CapturePath {
  std::string name;
  // Whether the path can take this record here and now; asked right before it would run.
  std::function<bool(const CaptureRecord&)> takes;
  // Ok when it ran or `ctx` was cancelled; otherwise why the next path must try.
  std::function<Status(std::stop_token, const FrameFunc&, const CaptureRecord&, StreamControl*)>
      run;
  // The log line for a failure that passes the stream on.
  std::function<std::string(const std::string& error)> failureLine;
};
using CapturePathTable = std::vector<CapturePath>;

// Goes down `paths` for one stream, as said above.
void RunCapturePaths(const CapturePathTable& paths, std::stop_token ctx, const FrameFunc& frame,
                     const CaptureRecord& rec, StreamControl* control = nullptr);

// The X11 grab as the table's last entry: takes every record.
CapturePath X11GrabPath();

// The X11 live encoder (GStreamer's x264enc through the embedded helper
// engine/helpers/x11_live_encoder.py), for the table before the grab: it takes a key request
// and a new bit rate while it runs, where the grab's ffmpeg has to be started again for either.
// It takes H.264 records on machines with no hardware encoder, until it is found missing here.
CapturePath X11LiveEncoderPath();
extern const std::string_view kX11LiveEncoderHelper;

// A live encoder answers key requests at most once per this gap.
inline constexpr std::chrono::milliseconds kLiveKeyGap{250};

// The X11 grab with the encoder ladder. Ok when the capture produced frames and ended, or was
// cancelled; otherwise the error kept from the rungs (ok again when none said why).
Status runFFmpegFallback(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
                         StreamControl* control = nullptr);

}  // namespace qrc
