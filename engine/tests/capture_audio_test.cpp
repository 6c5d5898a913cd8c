/*
 * Tests audio capture in three steps: the chunk size and the choice of source name, then a
 * recorder faked by a shell script, then a real PulseAudio server with a tone playing, skipped
 * where there is none. Chunks collects what the audio callback delivers; a test waits on it for
 * enough chunks and then reads them under its mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/engine_linux.h"
#include "engine/internal/capture_audio.h"
#include "engine/tests/desktop_servers.h"
#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::ScopedEnv;

// Stereo 16-bit sound takes 4 bytes a frame: 48000 / 50 * 4 = 3840. At 8000 Hz that gives only
// 640, so the floor of 960 applies.
TEST(AudioChunks, TwentyMillisecondsAtLeast960Bytes) {
  EXPECT_EQ(audioChunkBytes(48000), 3840u);
  EXPECT_EQ(audioChunkBytes(24000), 1920u);
  EXPECT_EQ(audioChunkBytes(8000), 960u);
}

TEST(AudioSource, FromTheDefaultSink) {
  FakeTools tools(/*keepPath=*/false);
  // Has to come before the first Add, while no pactl can be found.
  EXPECT_EQ(detectLinuxMonitorAudioSource(), "@DEFAULT_MONITOR@");  // no pactl
  tools.Add("pactl", "alsa_output.pci-0000_00_1f.3.analog-stereo\n");
  EXPECT_EQ(detectLinuxMonitorAudioSource(), "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor");
  tools.Add("pactl", "   \n");
  EXPECT_EQ(detectLinuxMonitorAudioSource(), "@DEFAULT_MONITOR@");
  // The name itself is fine, as a later test gets vsink.monitor from the same output; the 1 makes
  // this run a failed one, whose output must not count.
  tools.Add("pactl", "vsink\n", 1);
  EXPECT_EQ(detectLinuxMonitorAudioSource(), "@DEFAULT_MONITOR@");
  // Not one printable name: exec would cut the recorder's argument at a NUL, and a second line
  // or a control byte is no sink name. Found by fuzzing (tool_run).
  for (const std::string& garbage : {std::string("al\0sa\n", 6), std::string("a\nb\n"),
                                     std::string("sink\x1b[2J\n"), std::string("x\x7f")}) {
    tools.Add("pactl", garbage);
    EXPECT_EQ(detectLinuxMonitorAudioSource(), "@DEFAULT_MONITOR@");
  }
  // Blanks and the carriage return around the name are trimmed, while its inner dots and
  // underscores stay.
  tools.Add("pactl", "  bluez_output.00_11.a2dp \r\n");
  EXPECT_EQ(detectLinuxMonitorAudioSource(), "bluez_output.00_11.a2dp.monitor");
  // A sound server that never answers: the default source, once the deadline has passed.
  testing::ScopedToolDeadline deadline(300ms);
  tools.AddHung("pactl");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detectLinuxMonitorAudioSource(), "@DEFAULT_MONITOR@");
  // Far above the 300 ms deadline to allow for a slow machine, yet short enough to show that the
  // hung tool was given up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The callback keeps a pointer to this object, so it has to outlive the stream that feeds it. Each
// payload is copied, as the buffer ends with the call.
struct Chunks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> got;
  std::uint32_t rate = 0;
  AudioCallbackFunc Callback() {
    return [this](MediaBuffer pcm, std::uint8_t channels, std::uint32_t r) {
      std::lock_guard lk(mu);
      EXPECT_EQ(channels, 2);
      rate = r;
      got.emplace_back(pcm.Payload(), pcm.Payload() + pcm.PayloadSize());
      cv.notify_all();
    };
  }
  // Counts chunks since the start, not new ones, and gives up with false after 20 seconds.
  bool Wait(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return got.size() >= n; });
  }
};

TEST(StartAudio, WithoutParecNothingStarts) {
  NativeEngine e({});
  const auto r = e.StartAudio(48000, nullptr);
  EXPECT_FALSE(r.ok());
}

// The script sends 2880 bytes, which is one full chunk of 1920 and a rest of 960 that must still
// be delivered when the recorder ends.
TEST(StartAudio, FakeParecArgumentsAndShortLastChunk) {
  FakeTools tools;
  tools.Add("pactl", "vsink\n");
  // 1.5 chunks at 24000 Hz, then the end of the stream.
  tools.AddScript(
      "parec", "echo \"$@\" > '" + tools.Dir() + "/args'\nhead -c 2880 /dev/zero | tr '\\0' 'a'\n");
  NativeEngine e({.parec = tools.Dir() + "/parec"});
  Chunks c;
  // Rate 0 asks for the default, seen below as 24000 both in the callback and in the recorder's
  // arguments.
  const auto r = e.StartAudio(0, c.Callback());
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(c.Wait(2));
  {
    std::lock_guard lk(c.mu);
    EXPECT_EQ(c.rate, 24000u);
    EXPECT_EQ(c.got[0].size(), 1920u);
    EXPECT_EQ(c.got[1].size(), 960u);
  }
  // The script writes this file before any sound, so it is complete once chunks have arrived.
  std::ifstream in(tools.Dir() + "/args");
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args,
            "--raw --format=s16le --channels=2 --rate=24000 --latency-msec=20 "
            "--device=vsink.monitor");
  e.StopAudio(r.value());  // ended by itself: still stops without error
  e.StopAudio(r.value());
}

TEST(StartAudio, RealToneFromANullSink) {
  auto pulse = testing::PulseServer::Start();
  if (!pulse || LookPath("parec").empty()) GTEST_SKIP() << "no PulseAudio server here";
  ScopedEnv rt("XDG_RUNTIME_DIR", pulse->RuntimeDir());
  // PULSE_SERVER would take precedence over the socket in the runtime directory and lead to
  // another server.
  ScopedEnv ps("PULSE_SERVER", std::nullopt);
  EXPECT_EQ(detectLinuxMonitorAudioSource(), "vsink.monitor");
  NativeEngine e({.parec = LookPath("parec")});
  pulse->PlayTone(5);
  Chunks c;
  const auto r = e.StartAudio(48000, c.Callback());
  ASSERT_TRUE(r.ok()) << r.message();
  bool loud = false;
  // The tone may start late, so silence is accepted at first: each round waits for 10 more chunks
  // and scans them all again, up to 200 chunks, or 4 seconds of sound.
  for (std::size_t n = 10; n <= 200 && !loud; n += 10) {
    ASSERT_TRUE(c.Wait(n));
    std::lock_guard lk(c.mu);
    for (const auto& chunk : c.got) {
      EXPECT_EQ(chunk.size(), 3840u);
      for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
        // The low byte comes first, and the cast restores the sign: bytes 0x18 0xFC give 0xFC18,
        // which is -1000 and just not loud.
        const auto s = static_cast<std::int16_t>(chunk[i] | chunk[i + 1] << 8);
        if (s > 1000 || s < -1000) loud = true;
      }
    }
  }
  EXPECT_TRUE(loud) << "only silence arrived";
  e.StopAudio(r.value());

  // The same engine must serve a second stream after the first was stopped, now at the default
  // rate.
  Chunks low;
  const auto r24 = e.StartAudio(0, low.Callback());
  ASSERT_TRUE(low.Wait(3));
  e.StopAudio(r24.value());
  std::lock_guard lk(low.mu);
  EXPECT_EQ(low.rate, 24000u);
  EXPECT_EQ(low.got[0].size(), 1920u);
}

}  // namespace
}  // namespace qrc
