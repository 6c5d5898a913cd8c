// The highway's token bucket against a made-up clock: each case sends a train of frames (or
// charges resends) and checks when each would leave.
#include "transport/udp_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Clock = UdpPacer::Clock;

struct Send {
  Clock::duration at;       // when the writer has it
  std::size_t bytes;
  bool resend = false;      // left without waiting (charged)
};

struct PaceCase {
  const char* name;
  std::uint64_t bps;
  std::vector<Send> sends;
  // When each reservation may leave, relative to the start (resends: ignored).
  std::vector<Clock::duration> leaves;
};

class PacerCases : public ::testing::TestWithParam<PaceCase> {};

TEST_P(PacerCases, LeavesWhenTheBucketAllows) {
  const PaceCase& c = GetParam();
  UdpPacer p;
  const auto t0 = Clock::time_point{} + 1h;
  p.SetRate(c.bps, t0);
  std::vector<Clock::duration> got;
  // The writer waits out each answer before its next send, as sendPaced does.
  Clock::time_point free = t0;
  for (const Send& s : c.sends) {
    const auto now = std::max(free, t0 + s.at);
    if (s.resend) {
      p.Charge(s.bytes, now);
      continue;
    }
    const auto wait = p.Reserve(s.bytes, now);
    free = now + wait;
    got.push_back(free - t0);
  }
  ASSERT_EQ(got.size(), c.leaves.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto ms = std::chrono::duration<double, std::milli>(got[i]).count();
    const auto want = std::chrono::duration<double, std::milli>(c.leaves[i]).count();
    EXPECT_NEAR(ms, want, 0.01) << c.name << " send " << i;
  }
}

// 4 Mbit/s is 500 bytes a millisecond; its burst is the 16 KiB floor (20 ms would be 10000).
constexpr std::uint64_t k4M = 4'000'000;
const std::vector<PaceCase> kCases = {
    {"unknown rate: nothing waits", 0, {{0ms, 100'000}, {0ms, 100'000}}, {0ms, 0ms}},
    {"within the burst: at once", k4M, {{0ms, 10'000}, {0ms, 6'000}}, {0ms, 0ms}},
    // A 64 KiB key picture in 16 KiB bursts: the first at once, then one each 32.768 ms.
    {"a key picture is spread",
     k4M,
     {{0ms, 16384}, {0ms, 16384}, {0ms, 16384}, {0ms, 16384}},
     {0ms, 32768us, 65536us, 98304us}},
    // Small frames 16.7 ms apart at 1.2 Mbit/s (under the rate): never wait.
    {"a stream under the rate",
     k4M,
     {{0ms, 2500}, {16ms, 2500}, {33ms, 2500}, {50ms, 2500}, {66ms, 2500}},
     {0ms, 16ms, 33ms, 50ms, 66ms}},
    // An idle while fills the bucket to its burst, no further.
    {"idle fills up to the burst only",
     k4M,
     {{0ms, 16384}, {1000ms, 16384}, {1000ms, 1000}},
     {0ms, 1000ms, 1002ms}},
    // Resends sent meanwhile make the next frame wait for them.
    {"resends are charged",
     k4M,
     {{0ms, 16384}, {0ms, 5000, true}, {0ms, 1000}},
     {0ms, 12ms}},
    // A frame far beyond the rate waits 150 ms at most, and the debt beyond that is forgiven.
    {"the wait is bounded",
     k4M,
     {{0ms, 16384}, {0ms, 400'000}, {0ms, 1000}},
     {0ms, 150ms, 152ms}},
    // At 80 Mbit/s the burst is 20 ms of the rate (200 kB): a picture of the mean size at 60
    // frames a second leaves at once, a key picture several times that is spread.
    {"fast rates burst one picture interval",
     80'000'000,
     {{0ms, 200'000}, {0ms, 200'000}},
     {0ms, 20ms}},
};

INSTANTIATE_TEST_SUITE_P(Train, PacerCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// A cut takes effect 1.5 s later (the encoder runs at the older rate until it starts again);
// a rise at once; a second cut meanwhile does not put the first one off.
TEST(UdpPacer, ALowerRateWaitsForTheEncoderAHigherOneDoesNot) {
  UdpPacer p;
  const auto t0 = Clock::time_point{} + 1h;
  const auto waitMs = [&](std::size_t bytes, Clock::duration at) {
    return std::chrono::duration<double, std::milli>(p.Reserve(bytes, t0 + at)).count();
  };
  p.SetRate(16'000'000, t0);             // 2000 bytes a millisecond, a burst of 40000
  EXPECT_EQ(waitMs(40000, 0ms), 0.0);
  p.SetRate(8'000'000, t0 + 10ms);
  EXPECT_NEAR(waitMs(2000, 10ms), 0.0, 0.01);  // 20000 bytes refilled at the older rate
  EXPECT_NEAR(waitMs(20000, 10ms), 1.0, 0.01);  // 2000 bytes short
  p.SetRate(4'000'000, t0 + 1000ms);
  // Due at 1510 ms, at the newest rate: 500 bytes a millisecond.
  EXPECT_EQ(waitMs(40000, 1400ms), 0.0);
  EXPECT_NEAR(waitMs(1000, 1400ms), 0.5, 0.01);
  EXPECT_EQ(waitMs(16384, 1600ms), 0.0);  // the bucket refilled, up to its burst
  EXPECT_NEAR(waitMs(1000, 1600ms), 2.0, 0.01);
  p.SetRate(40'000'000, t0 + 1600ms);     // a rise: at once (5000 bytes a millisecond)
  EXPECT_NEAR(waitMs(1000, 1600ms), 0.4, 0.01);
}

TEST(UdpPacer, ANewRateTakesEffectForTheNextWait) {
  UdpPacer p;
  const auto t0 = Clock::time_point{} + 1h;
  p.SetRate(8'000'000, t0);
  EXPECT_EQ(p.Reserve(20000, t0), Clock::duration::zero());  // its whole burst
  p.SetRate(16'000'000, t0);
  const double waitMs = std::chrono::duration<double, std::milli>(p.Reserve(8000, t0)).count();
  EXPECT_NEAR(waitMs, 4.0, 0.01);
  p.SetRate(0, t0);
  EXPECT_EQ(p.Reserve(1 << 20, t0), Clock::duration::zero());
  EXPECT_EQ(p.Rate(), 0u);
}

}  // namespace
}  // namespace qrc
