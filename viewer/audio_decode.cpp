/*
 * Turns Opus packets into PCM bytes through one libopus decoder, whose state carries over between
 * packets, so they must come in stream order.
 */
#include "viewer/audio_decode.h"

#include <opus.h>

namespace qrc {

std::unique_ptr<OpusToPCM> OpusToPCM::Create(std::int64_t rate, int channels) {
  if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000) {
    return nullptr;
  }
  if (channels != 1 && channels != 2) return nullptr;
  int err = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(rate), channels, &err);
  if (!dec || err != OPUS_OK) return nullptr;
  return std::unique_ptr<OpusToPCM>(new OpusToPCM(dec, rate, channels));
}

// bytes_ is sized from samples_, which must stay declared first: 48000 Hz stereo gives 11520
// samples and 23040 bytes.
OpusToPCM::OpusToPCM(OpusDecoder* dec, std::int64_t rate, int channels)
    : dec_(dec),
      rate_(rate),
      channels_(channels),
      // 120 ms, the longest packet Opus makes.
      samples_(static_cast<std::size_t>(rate * 120 / 1000 * channels)),
      bytes_(samples_.size() * 2) {}

OpusToPCM::~OpusToPCM() { opus_decoder_destroy(dec_); }

std::span<const std::uint8_t> OpusToPCM::Decode(std::span<const std::uint8_t> packet) {
  // libopus takes an empty packet as a lost one and would fill in sound for it.
  if (packet.empty()) return {};
  const int n = opus_decode(dec_, packet.data(), static_cast<opus_int32>(packet.size()),
                            samples_.data(), static_cast<int>(samples_.size()) / channels_, 0);
  if (n <= 0) return {};
  // opus_decode counts per channel: 960 in stereo means 1920 samples, 3840 bytes.
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_);
  for (std::size_t i = 0; i < count; ++i) {
    // Low byte first on any host: -2 becomes 0xFFFE, stored as FE FF.
    const auto v = static_cast<std::uint16_t>(samples_[i]);
    bytes_[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    bytes_[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return {bytes_.data(), count * 2};
}

}  // namespace qrc
