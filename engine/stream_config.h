#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/monitors.h"
#include "media/media_buffer.h"

namespace qrc {

// A session's stream settings; the video fields travel into every capture.
struct StreamConfig {
  std::int64_t FPS = 60;
  std::int64_t Bitrate = 15;  // Mbit/s
  std::string Codec = "hevc";
  std::int64_t Monitor = 0;
  std::int64_t MaxW = 0;
  std::int64_t MaxH = 0;
  bool Audio = true;
  std::int64_t AudioSR = 24000;
  bool PreferUDP = false;
  bool Chroma444 = false;
  // Opus instead of 16-bit PCM, at this many kbit/s (6..256); only for a viewer that asks.
  bool AudioOpus = false;
  std::int64_t AudioKbps = 64;
};

// What every capture path takes: the monitor the session picked and the video settings, made
// by captureRecord and only there clamped to what a capture can do. Paths read them as they are.
// What a running video stream should aim at, set while it runs (the session's rate control):
// a bit rate in kbit/s, and a frame rate (0 keeps the record's). The path applies it live when
// its encoder can, else by starting its encoder again.
struct RateTarget {
  std::int64_t kbps = 0;
  std::int64_t fps = 0;
};

struct CaptureRecord {
  MonitorInfo monitor;
  StreamConfig cfg;
  // The rate the encoder starts at when the session's rate control begins below the settings'
  // bitrate (kbps 0: the settings' own); the bitrate stays the ceiling.
  RateTarget start;
};

// The record a capture path takes for `monitor` with the session's settings: frame rate
// 15..120, bitrate 2..80 Mbit/s, codec "hevc" or "h264", MaxW/MaxH 0..4096, Monitor the
// monitor's index; audio and transport fields cleared (no path reads them).
CaptureRecord captureRecord(const MonitorInfo& monitor, const StreamConfig& cfg);

// The session's video callback: one access unit (Annex B, a buffer the callee owns, with a
// free packet-header slot), flags (bit 0 key picture, bit 1 HEVC), the picture size and the
// wall-clock time of the call in microseconds since the Unix epoch.
using VideoCallbackFunc =
    std::function<void(MediaBuffer unit, std::uint8_t flags, std::uint32_t width,
                       std::uint32_t height, std::uint64_t timestampUs)>;

// The session's audio callback: interleaved signed 16-bit little-endian PCM.
using AudioCallbackFunc =
    std::function<void(MediaBuffer pcm, std::uint8_t channels, std::uint32_t rate)>;

// What every capture path calls per access unit.
using FrameFunc = std::function<void(MediaBuffer unit, bool key, bool hevc, std::uint32_t width,
                                     std::uint32_t height)>;


inline const std::string kContextCanceled = "context canceled";

}  // namespace qrc
