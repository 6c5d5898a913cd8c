#include "session/audio_encoder.h"

#include <opus.h>

#include <algorithm>

namespace qrc {

std::int64_t opusRateFor(std::int64_t asked) {
  static constexpr std::int64_t kRates[] = {8000, 12000, 16000, 24000, 48000};
  asked = std::clamp<std::int64_t>(asked, 0, 1000000);  // no overflow in the distances
  std::int64_t best = 48000;
  std::int64_t bestDistance = INT64_MAX;
  for (const std::int64_t r : kRates) {
    const std::int64_t d = asked > r ? asked - r : r - asked;
    if (d <= bestDistance) {
      best = r;
      bestDistance = d;
    }
  }
  return best;
}

std::unique_ptr<OpusPacketizer> OpusPacketizer::Create(std::int64_t rate, std::int64_t kbps) {
  if (opusRateFor(rate) != rate) return nullptr;
  kbps = std::clamp(kbps, kOpusMinKbps, kOpusMaxKbps);
  int err = OPUS_OK;
  OpusEncoder* enc =
      opus_encoder_create(static_cast<opus_int32>(rate), kChannels, OPUS_APPLICATION_AUDIO, &err);
  if (!enc || err != OPUS_OK) return nullptr;
  if (opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(kbps * 1000))) != OPUS_OK) {
    opus_encoder_destroy(enc);
    return nullptr;
  }
  return std::unique_ptr<OpusPacketizer>(new OpusPacketizer(enc, rate, kbps));
}

OpusPacketizer::OpusPacketizer(OpusEncoder* enc, std::int64_t rate, std::int64_t kbps)
    : enc_(enc),
      rate_(rate),
      kbps_(kbps),
      frameSamples_(static_cast<std::size_t>(rate / (1000 / kFrameMs)) * kChannels) {}

OpusPacketizer::~OpusPacketizer() { opus_encoder_destroy(enc_); }

MediaBuffer OpusPacketizer::encodeFrame() {
  const opus_int32 n =
      opus_encode(enc_, frame_.data(), static_cast<int>(frameSamples_ / kChannels), packet_.data(),
                  static_cast<opus_int32>(packet_.size()));
  if (n <= 0) return {};
  return MediaBuffer::CopyOf({packet_.data(), static_cast<std::size_t>(n)});
}

}  // namespace qrc
