#pragma once

// The command-line viewer's Opus decoder: one packet in, 16-bit little-endian interleaved PCM
// out (for the WAV file), at the rate and channel count the agent's "audio_info" named.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct OpusDecoder;

namespace qrc {

class OpusToPCM {
 public:
  // Null when libopus does not take the rate (8, 12, 16, 24, 48 kHz) or channels (1, 2).
  static std::unique_ptr<OpusToPCM> Create(std::int64_t rate, int channels);
  ~OpusToPCM();
  OpusToPCM(const OpusToPCM&) = delete;
  OpusToPCM& operator=(const OpusToPCM&) = delete;

  // The packet's PCM (valid until the next call); empty when it does not decode.
  std::span<const std::uint8_t> Decode(std::span<const std::uint8_t> packet);
  std::int64_t Rate() const { return rate_; }
  int Channels() const { return channels_; }

 private:
  OpusToPCM(OpusDecoder* dec, std::int64_t rate, int channels);
  OpusDecoder* dec_;
  std::int64_t rate_;
  int channels_;
  std::vector<std::int16_t> samples_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qrc
