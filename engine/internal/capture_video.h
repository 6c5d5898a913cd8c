#pragma once

// What capture_video.cpp shares with the folder's tests, beside engine/capture_video.h. Other
// folders never include it (cmake/layers.cmake).

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture_video.h"
#include "engine/monitors.h"
#include "engine/stream_config.h"

namespace qrc {

// A running X11 grab answers a key request or a new rate by starting its encoder again, at most
// once per gap; a new process that shows no picture within the deadline is given up (the old
// one goes on). A lower rate waits only the shorter cut gap: while it waits, the path is being
// overrun (the rate control makes a cut at most once a second, so this is no restart storm).
inline constexpr std::chrono::milliseconds kEncoderRestartGap{1000};
inline constexpr std::chrono::milliseconds kEncoderCutGap{300};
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

std::int64_t clampBitrate(std::int64_t mbps);

// The ffmpeg command line (after the program) of one rung; `live`, when set (kbps or fps above
// 0), is a rate the running stream was given, in place of the record's.
std::vector<std::string> ffmpegArgs(const attempt& a, const CaptureRecord& rec,
                                    const std::string& display, const EncoderDevices& devices,
                                    RateTarget live = {});

// The live encoder's command line (after its program): display, left, top, capture size,
// encoded size, fps, kbps, VBV buffer in ms and the key picture interval.
std::vector<std::string> liveEncoderArgs(const CaptureRecord& rec, const std::string& display,
                                         RateTarget live = {});
// The helper's exit status for "this machine lacks a piece of me".
inline constexpr int kLiveEncoderMissing = 3;
// Whether the live encoder would take the record (it has not been found missing).
bool liveEncoderTakes(const CaptureRecord& rec);
void forgetLiveEncoderMissing();  // for tests: as at start
// The live encoder with a given program text (tests run fakes).
Status runX11LiveEncoder(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
                         StreamControl* control, std::string_view program);

}  // namespace qrc
