/*
 * Checks how an asked sample rate is rounded to one Opus takes, which limits the packetizer sets,
 * and how it cuts PCM into packets. The last test passes a generated tone through `Add` in awkward
 * pieces and decodes what the callback collected. One decoder takes a rate's packets in order,
 * because Opus carries state from packet to packet.
 */
#include "session/audio_encoder.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <vector>

namespace qrc {
namespace {

TEST(opusRateFor, NearestRateOpusTakes) {
  // The extremes catch arithmetic that overflows: INT64_MIN - 8000 does not fit in 64 bits.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {6000, 8000},   {8000, 8000},   {10000, 12000},  // a tie goes up
      {12000, 12000}, {24000, 24000}, {44100, 48000}, {48000, 48000},
      {0, 8000},      {-5, 8000},     {INT64_MAX, 48000}, {INT64_MIN, 8000},
  };
  for (const auto& [asked, rate] : cases) EXPECT_EQ(opusRateFor(asked), rate) << asked;
}

TEST(OpusPacketizer, RefusesRatesOpusDoesNotTakeAndClampsTheBitRate) {
  EXPECT_EQ(OpusPacketizer::Create(44100, 64), nullptr);
  EXPECT_EQ(OpusPacketizer::Create(6000, 64), nullptr);
  EXPECT_EQ(OpusPacketizer::Create(48000, 1)->Kbps(), 6);
  EXPECT_EQ(OpusPacketizer::Create(48000, 100000)->Kbps(), 256);
}

// 16-bit stereo little-endian of a 1 kHz tone.
std::vector<std::uint8_t> tone(std::int64_t rate, double seconds) {
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / rate));
    for (int ch = 0; ch < 2; ++ch) {
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  }
  return out;
}

// Chunks of any length (odd ones split a sample) make one packet per whole 20 ms frame, and
// the packets decode to the tone.
TEST(OpusPacketizer, WholeFramesFromUnevenChunksDecodeToTheTone) {
  for (const std::int64_t rate : {8000, 24000, 48000}) {
    auto enc = OpusPacketizer::Create(rate, 32);
    ASSERT_NE(enc, nullptr);
    const auto pcm = tone(rate, 1.01);  // 50 frames and a part of one
    std::vector<MediaBuffer> packets;
    // 997 is odd, so chunk borders fall inside samples. At 8000 Hz a frame is 160 * 4 = 640 bytes,
    // so one chunk can also finish a frame and begin the next.
    for (std::size_t at = 0; at < pcm.size(); at += 997) {
      const std::size_t n = std::min<std::size_t>(997, pcm.size() - at);
      enc->Add({pcm.data() + at, n}, [&](MediaBuffer b) { packets.push_back(std::move(b)); });
    }
    ASSERT_EQ(packets.size(), 50u) << rate;

    int err = 0;
    OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(rate), 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    // Holds both channels of one frame, 320 values at 8000 Hz; opus_decode counts per channel,
    // hence the halving below.
    std::vector<std::int16_t> out(static_cast<std::size_t>(rate / 50 * 2));
    double energy = 0;
    std::size_t samples = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      EXPECT_GT(p.PayloadSize(), 0u);
      // 32 kbit/s is 80 bytes per 20 ms; the bound of 240 leaves room for uneven packets.
      EXPECT_LE(p.PayloadSize(), 32 * 1000 / 8 / 50 * 3u);  // about the asked rate
      const int n = opus_decode(dec, p.Payload(), static_cast<opus_int32>(p.PayloadSize()),
                                out.data(), static_cast<int>(out.size() / 2), 0);
      ASSERT_EQ(n, rate / 50) << rate;
      if (i < 5) continue;  // the codec's own delay
      for (int k = 0; k < n * 2; ++k) energy += double(out[k]) * out[k];
      samples += static_cast<std::size_t>(n) * 2;
    }
    opus_decoder_destroy(dec);
    const double rms = std::sqrt(energy / static_cast<double>(samples));
    // A sine of peak 8000 has an RMS near 5657, so the bounds are about 2828 and 8485.
    EXPECT_GT(rms, 8000 / std::sqrt(2.0) * 0.5) << rate;  // the tone, not silence
    EXPECT_LT(rms, 8000 / std::sqrt(2.0) * 1.5) << rate;
  }
}

}  // namespace
}  // namespace qrc
