#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"
#include "engine/stream_config.h"

namespace qrc {

class StreamControl;

// A running X11 grab answers a key request or a new rate by starting its encoder again, at most
// once per gap; a new process that shows no picture within the deadline is given up (the old
// one goes on).
inline constexpr std::chrono::milliseconds kEncoderRestartGap{1000};
inline constexpr std::chrono::milliseconds kEncoderRestartDeadline{5000};

// One rung of the encoder ladder.
struct attempt {
  std::string enc;
  bool isHevc = false;
  bool vaapi = false;
  bool operator==(const attempt&) const = default;
};

// The devices whose presence puts hardware encoders on the ladder; tests point them elsewhere.
struct EncoderDevices {
  std::string nvidia = "/dev/nvidia0";
  std::string vaapi = "/dev/dri/renderD128";
};
void setEncoderDevices(EncoderDevices d);
EncoderDevices encoderDevices();

std::vector<attempt> buildEncoderLadder(bool hevcWanted, const EncoderDevices& devices);

struct OutputSize {
  std::uint32_t width, height;
  bool operator==(const OutputSize&) const = default;
};
// Capture size (small monitors read as 1920x1080) and the encoded size within MaxW x MaxH.
OutputSize captureSize(const MonitorInfo& m);
OutputSize outputSize(OutputSize capture, std::int64_t maxW, std::int64_t maxH);

std::int64_t clampFPS(std::int64_t fps);
std::int64_t clampBitrate(std::int64_t mbps);

// The ffmpeg command line (after the program) of one rung; `live`, when set (kbps or fps above
// 0), is a rate the running stream was given, in place of the record's.
std::vector<std::string> ffmpegArgs(const attempt& a, const CaptureRecord& rec,
                                    const std::string& display, const EncoderDevices& devices,
                                    RateTarget live = {});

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
void runCapturePaths(const CapturePathTable& paths, std::stop_token ctx, const FrameFunc& frame,
                     const CaptureRecord& rec, StreamControl* control = nullptr);

// The X11 grab as the table's last entry: takes every record.
CapturePath x11GrabPath();

// The X11 grab with the encoder ladder. Ok when the capture produced frames and ended, or was
// cancelled; otherwise the error kept from the rungs (ok again when none said why).
Status runFFmpegFallback(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
                         StreamControl* control = nullptr);

}  // namespace qrc
