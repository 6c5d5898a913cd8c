#pragma once

// The session's Opus encoder: the recorder's 16-bit stereo chunks in, one Opus packet per
// 20 ms frame out, each in its own MediaBuffer (header slot in front, as every media packet).
// Only for a viewer that asked for Opus; everyone else gets the recorder's PCM as it is.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "media/media_buffer.h"

struct OpusEncoder;

namespace qrc {

// The rate Opus takes that is nearest to `asked` (8, 12, 16, 24 or 48 kHz; ties go up).
std::int64_t opusRateFor(std::int64_t asked);
// A viewer's asked bit rate, in kbit/s, clamped to what the encoder is given.
inline constexpr std::int64_t kOpusMinKbps = 6;
inline constexpr std::int64_t kOpusMaxKbps = 256;
inline constexpr std::int64_t kOpusDefaultKbps = 64;

class OpusPacketizer {
 public:
  static constexpr int kChannels = 2;
  static constexpr int kFrameMs = 20;

  // Null when libopus refuses the settings (`rate` must be one of opusRateFor's).
  static std::unique_ptr<OpusPacketizer> Create(std::int64_t rate, std::int64_t kbps);
  ~OpusPacketizer();
  OpusPacketizer(const OpusPacketizer&) = delete;
  OpusPacketizer& operator=(const OpusPacketizer&) = delete;

  // Takes interleaved signed 16-bit little-endian stereo of any length; calls `out` with each
  // whole frame's packet (payload only: the caller writes the header). A partial frame waits
  // for the next chunk. Nothing is allocated but each packet's MediaBuffer.
  template <class Out>
  void Add(std::span<const std::uint8_t> pcm, Out&& out) {
    std::size_t i = 0;
    if (hasPendingByte_ && !pcm.empty()) {
      push(pendingByte_, pcm[0], out);
      hasPendingByte_ = false;
      i = 1;
    }
    for (; i + 1 < pcm.size(); i += 2) push(pcm[i], pcm[i + 1], out);
    if (i < pcm.size()) {
      pendingByte_ = pcm[i];
      hasPendingByte_ = true;
    }
  }

  std::int64_t Rate() const { return rate_; }
  std::int64_t Kbps() const { return kbps_; }

 private:
  OpusPacketizer(OpusEncoder* enc, std::int64_t rate, std::int64_t kbps);

  template <class Out>
  void push(std::uint8_t lo, std::uint8_t hi, Out& out) {
    frame_[filled_++] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
    if (filled_ < frameSamples_) return;
    filled_ = 0;
    MediaBuffer packet = encodeFrame();
    if (!packet.Empty()) out(std::move(packet));
  }
  // The whole frame in frame_ as one packet; empty when the encoder fails (that frame is lost).
  MediaBuffer encodeFrame();

  // The largest frame (48 kHz, 20 ms, stereo) and the largest packet a frame can make.
  static constexpr std::size_t kMaxFrameSamples = 48000 / 50 * kChannels;
  static constexpr std::size_t kMaxPacket = 1276;

  OpusEncoder* enc_;
  std::int64_t rate_, kbps_;
  std::size_t frameSamples_;  // interleaved samples per frame
  std::size_t filled_ = 0;
  std::uint8_t pendingByte_ = 0;  // half a sample left by an odd-length chunk
  bool hasPendingByte_ = false;
  std::array<std::int16_t, kMaxFrameSamples> frame_{};
  std::array<std::uint8_t, kMaxPacket> packet_{};
};

}  // namespace qrc
