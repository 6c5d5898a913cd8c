#include "session/audio_encoder.h"

#include <opus.h>

#include <algorithm>
#include <cstdlib>

namespace qrc {

std::int64_t OpusRateFor(std::int64_t asked) {
  static constexpr std::int64_t kRates[] = {8000, 12000, 16000, 24000, 48000};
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
  if (OpusRateFor(rate) != rate) return nullptr;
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

void OpusPacketizer::Add(std::span<const std::uint8_t> pcm,
                         const std::function<void(MediaBuffer)>& out) {
  auto push = [&](std::uint8_t lo, std::uint8_t hi) {
    frame_[filled_++] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
    if (filled_ < frameSamples_) return;
    filled_ = 0;
    const opus_int32 n =
        opus_encode(enc_, frame_.data(), static_cast<int>(frameSamples_ / kChannels),
                    packet_.data(), static_cast<opus_int32>(packet_.size()));
    if (n <= 0) return;  // an encoder error loses this frame alone
    if (out) out(MediaBuffer::CopyOf({packet_.data(), static_cast<std::size_t>(n)}));
  };
  std::size_t i = 0;
  if (hasPendingByte_ && !pcm.empty()) {
    push(pendingByte_, pcm[0]);
    hasPendingByte_ = false;
    i = 1;
  }
  for (; i + 1 < pcm.size(); i += 2) push(pcm[i], pcm[i + 1]);
  if (i < pcm.size()) {
    pendingByte_ = pcm[i];
    hasPendingByte_ = true;
  }
}

}  // namespace qrc
