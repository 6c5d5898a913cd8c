// The rate controller against made-up paths: each case runs a small model of the sender and
// its link for a while, feeding the controller a sample every 200 ms and polling it every
// 250 ms, and judges the rates it chose.
#include "session/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Applied {
  Clock::duration at;
  RateTarget target;
};

// What the path does at time `t` for a sender aiming at `kbps`: the sample the sender would
// see and how many pictures it would drop for want of room.
struct Step {
  PathSample sample;
  int drops = 0;
};
using Path = std::function<Step(Clock::duration t, std::int64_t kbps)>;

// A link of `capKbps` (a function of time): while asked for more, the writer is never idle,
// the kernel reports the link's rate and the small video lane overflows; else it delivers what
// is sent.
Path link(std::function<double(Clock::duration)> capKbps, std::uint32_t rttMs = 30,
          double loss = 0) {
  return [=](Clock::duration t, std::int64_t kbps) {
    const double cap = capKbps(t);
    Step s;
    s.sample.rttMs = rttMs;
    s.sample.lossFraction = loss;
    if (kbps > cap) {
      s.sample.deliveredBps = static_cast<std::uint64_t>(cap * 1000);
      s.sample.delayTrendMs = 10;
      s.drops = 2;
    } else {
      s.sample.deliveredBps = static_cast<std::uint64_t>(kbps * 1000 * 0.97);
    }
    return s;
  };
}

std::vector<Applied> run(RateController& rc, const Path& path, Clock::duration length) {
  std::vector<Applied> out;
  const auto t0 = Clock::time_point{} + 1h;
  auto nextPoll = 250ms;
  for (auto t = 0ms; t < length; t += 50ms) {
    if (t.count() % 200 == 0) {
      Step s = path(t, rc.Current().kbps);
      s.sample.at = t0 + t;
      for (int i = 0; i < s.drops; ++i) rc.OnVideoDropped(t0 + t);
      rc.OnSample(s.sample);
    }
    if (t >= nextPoll) {
      nextPoll += 250ms;
      if (auto d = rc.Poll(t0 + t)) {
        EXPECT_FALSE(d->reason.empty());
        out.push_back({t, d->target});
      }
    }
  }
  return out;
}

// The rate in force at `t`, given the start.
RateTarget at(const std::vector<Applied>& a, Clock::duration t, RateTarget start) {
  for (const auto& x : a) {
    if (x.at <= t) start = x.target;
  }
  return start;
}

TEST(RateControl, AnEightMegabitLinkWhenTwentyAreAsked) {
  RateController rc;
  rc.Reset(20000, 60);
  const auto applied = run(rc, link([](auto) { return 8000.0; }), 60s);
  ASSERT_FALSE(applied.empty());
  // Down at once, to about 85 % of what the link delivers.
  EXPECT_LE(applied[0].at, 250ms);
  EXPECT_EQ(applied[0].target.kbps, 6800);
  EXPECT_EQ(applied[0].target.fps, 60);
  // Then it probes carefully: never far above the link, mostly under it, frame rate kept.
  Clock::duration over{};
  for (std::chrono::milliseconds t = 1s; t < 60s; t += 50ms) {
    const auto r = at(applied, t, {20000, 60});
    EXPECT_LE(r.kbps, 9000) << t.count();
    EXPECT_GE(r.kbps, 5000) << t.count();
    EXPECT_EQ(r.fps, 60);
    if (r.kbps > 8000) over += 50ms;
  }
  EXPECT_LT(over, 6s);  // above the link a tenth of the time at most
  Clock::duration lastCut{};
  for (std::size_t i = 1; i < applied.size(); ++i) {
    const auto& prev = applied[i - 1].target;
    const auto& next = applied[i].target;
    if (next.kbps < prev.kbps) lastCut = applied[i].at;
    if (next.kbps > prev.kbps) {
      EXPECT_LE(next.kbps, prev.kbps * 116 / 100);  // small steps up
      EXPECT_GE(applied[i].at - lastCut, 4s);       // after a quiet while
    }
  }
}

TEST(RateControl, APathThatRecoversGetsItsFrameRateBackFirst) {
  RateController rc;
  rc.Reset(20000, 60);
  // 1 Mbit/s for 10 s, then 30.
  const auto applied = run(rc, link([](auto t) { return t < 10s ? 1000.0 : 30000.0; }), 90s);
  ASSERT_FALSE(applied.empty());
  // Below the floor the frame rate halves rather than the bit rate going lower still.
  const auto low = at(applied, 9s, {20000, 60});
  EXPECT_EQ(low.fps, 30);
  EXPECT_GE(low.kbps, 750);
  EXPECT_LE(low.kbps, 900);
  // Recovering: 60 fps again before the bit rate goes past the floor, then up to the
  // maximum, which it never passes, in steps of at most 16 %.
  bool fpsBack = false;
  for (const auto& a : applied) {
    if (a.at < 10s) continue;
    if (a.target.fps == 60 && !fpsBack) {
      fpsBack = true;
      EXPECT_LE(a.target.kbps, 1800);
    }
    if (a.target.kbps > 1800) EXPECT_TRUE(fpsBack);
    EXPECT_LE(a.target.kbps, 20000);
  }
  EXPECT_EQ(at(applied, 89s, {}).kbps, 20000);
  EXPECT_EQ(at(applied, 89s, {}).fps, 60);
  // Careful: not within seconds, but within a minute.
  const auto full = std::find_if(applied.begin(), applied.end(),
                                 [](const Applied& a) { return a.target.kbps == 20000; });
  ASSERT_NE(full, applied.end());
  EXPECT_GE(full->at, 10s + 20s);
  EXPECT_LE(full->at, 10s + 60s);
}

TEST(RateControl, NoiseDoesNotMoveIt) {
  RateController rc;
  rc.Reset(15000, 60);
  // A desktop that sends less than asked, with jittery delivery and delay, light random
  // loss, and a backlog age that wobbles.
  unsigned n = 0;
  const auto applied = run(
      rc,
      [&n](Clock::duration, std::int64_t) {
        ++n;
        Step s;
        s.sample.deliveredBps = 2'000'000 + (n % 7) * 900'000;
        s.sample.rttMs = 20 + (n * 13) % 45;
        s.sample.lossFraction = (n % 5) * 0.01;
        s.sample.delayTrendMs = static_cast<std::int32_t>(n % 3) * 15 - 15;
        // A key picture now and then keeps one sample's pictures waiting.
        s.sample.backlogAgeMs = n % 4 == 0 ? 150 : 20;
        return s;
      },
      60s);
  EXPECT_TRUE(applied.empty());
}

TEST(RateControl, LossBasedTCPAtOnePercentLossSettlesUnderWhatItDelivers) {
  RateController rc;
  rc.Reset(20000, 60);
  // Reno at 1 % loss and 20 ms: about 7 Mbit/s. The loss itself is no reason to go lower.
  const auto applied = run(rc, link([](auto) { return 7000.0; }, 20, 0.01), 40s);
  ASSERT_FALSE(applied.empty());
  for (std::chrono::milliseconds t = 1s; t < 40s; t += 250ms) {
    const auto r = at(applied, t, {20000, 60});
    EXPECT_GE(r.kbps, 4500);
    EXPECT_LE(r.kbps, 8000);
  }
}

// Reno's halved window after each loss: the pictures stand in the lane (neither growing nor
// dropped yet) whenever the rate is above what the path delivers between losses.
TEST(RateControl, AStandingBacklogBringsItDown) {
  RateController rc;
  rc.Reset(20000, 60);
  const auto applied = run(
      rc,
      [](Clock::duration, std::int64_t kbps) {
        Step s;
        s.sample.rttMs = 20;
        s.sample.deliveredBps = static_cast<std::uint64_t>(std::min<std::int64_t>(kbps, 9000) * 1000);
        s.sample.backlogAgeMs = kbps > 6000 ? 150 : 10;
        return s;
      },
      40s);
  ASSERT_FALSE(applied.empty());
  EXPECT_LE(applied[0].at, 750ms);
  for (std::chrono::milliseconds t = 2s; t < 40s; t += 250ms) {
    EXPECT_LE(at(applied, t, {20000, 60}).kbps, 6800) << t.count();
    EXPECT_GE(at(applied, t, {20000, 60}).kbps, 4000) << t.count();
  }
}

TEST(RateControl, ASlowWriterWithoutSamplesStillComesDown) {
  // The writer is stuck in one long write: no samples, only drops. Each cut waits a second.
  RateController rc;
  rc.Reset(20000, 60);
  const auto t0 = Clock::time_point{} + 1h;
  std::vector<std::int64_t> rates;
  for (auto t = 0ms; t < 5s; t += 250ms) {
    rc.OnVideoDropped(t0 + t);
    if (auto d = rc.Poll(t0 + t)) rates.push_back(d->target.kbps);
  }
  ASSERT_GE(rates.size(), 4u);
  for (std::size_t i = 1; i < rates.size(); ++i) EXPECT_LT(rates[i], rates[i - 1]);
  EXPECT_EQ(rates[0], 17000);
}

TEST(RateControl, AtTheLowestItStaysAndResetStartsOver) {
  RateController rc;
  rc.Reset(20000, 60);
  const auto applied = run(rc, link([](auto) { return 100.0; }), 20s);
  const auto low = at(applied, 19s, {});
  EXPECT_EQ(low.fps, 15);
  EXPECT_EQ(low.kbps, 375);  // the floor's bits per picture at 15 fps
  EXPECT_EQ(rc.Figures().rttMs, 30u);
  EXPECT_GT(rc.Figures().dropped, 0u);
  rc.Reset(8000, 30);
  EXPECT_EQ(rc.Current().kbps, 8000);
  EXPECT_EQ(rc.Current().fps, 30);
  EXPECT_EQ(rc.Figures().dropped, 0u);
  EXPECT_FALSE(rc.Poll(Clock::now()));
}

// The start phase: each case is a link and an asked maximum; the controller starts low,
// climbs by half again a second while the link takes it, and leaves the phase at the first
// sign with the usual cut.
struct StartCase {
  const char* name;
  double linkKbps;
  std::int64_t maxKbps;
  std::int64_t startKbps;              // the rate the encoder starts at
  std::vector<std::int64_t> firstSteps;  // the first rates it applies, in order
  std::int64_t atThreeSeconds;         // the rate in force 3 s in (at most this)
  std::int64_t lowestAfterThree;       // ... and never below this from there to 20 s
};

class StartPhase : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartPhase, StartsLowAndClimbsFastUntilTheFirstSign) {
  const StartCase& c = GetParam();
  RateController rc;
  rc.Reset(c.maxKbps, 60, /*startPhase=*/true);
  EXPECT_EQ(rc.Current().kbps, c.startKbps) << c.name;
  EXPECT_EQ(RateController::StartKbps(c.maxKbps), c.startKbps) << c.name;
  const auto applied = run(rc, link([&c](auto) { return c.linkKbps; }), 20s);
  ASSERT_GE(applied.size(), c.firstSteps.size()) << c.name;
  for (std::size_t i = 0; i < c.firstSteps.size(); ++i) {
    EXPECT_EQ(applied[i].target.kbps, c.firstSteps[i]) << c.name << " step " << i;
  }
  // Steps up in the phase are a second apart at least (the encoder's restart gap).
  for (std::size_t i = 1; i < applied.size(); ++i) {
    if (applied[i].target.kbps > applied[i - 1].target.kbps) {
      EXPECT_GE(applied[i].at - applied[i - 1].at, 1s) << c.name << " step " << i;
    }
  }
  const RateTarget start{c.startKbps, 60};
  EXPECT_LE(at(applied, 3s, start).kbps, c.atThreeSeconds) << c.name;
  for (std::chrono::milliseconds t = 3s; t < 20s; t += 250ms) {
    EXPECT_GE(at(applied, t, start).kbps, c.lowestAfterThree) << c.name << " " << t.count();
    EXPECT_LE(at(applied, t, start).kbps, c.maxKbps) << c.name << " " << t.count();
  }
}

const std::vector<StartCase> kStartCases = {
    // A wide link: up to the maximum in four steps, never cut.
    {"wide link", 50000, 20000, 5000, {7500, 11250, 16875, 20000}, 11250, 11250},
    // 8 Mbit/s: 5, 7.5, then 11.25 overruns it and the cut takes 85 % of what it delivered
    // at 7.5 (the drops come before the sample that shows the link's full rate).
    {"eight megabits", 8000, 20000, 5000, {7500, 11250, 6184}, 8000, 5000},
    // Narrower than the start: the first sign cuts at once, below the start rate.
    {"two megabits", 2000, 20000, 5000, {1700}, 2000, 1500},
    // A small maximum starts at the floor; a large one at 6 Mbit/s at most.
    {"small maximum", 50000, 4000, 1500, {2250, 3375, 4000}, 3375, 3375},
    {"large maximum", 100000, 80000, 6000, {9000, 13500}, 13500, 13500},
};

INSTANTIATE_TEST_SUITE_P(Links, StartPhase, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// While starting, the first rise of the round trip above its base ends the phase with a cut;
// jitter under the bound does not.
TEST(RateControl, StartingAQueueThatBeginsToFormIsASign) {
  struct Case {
    std::uint32_t rtt;
    std::int32_t trend;
    bool cut;
  };
  for (const Case c : {Case{45, 0, false}, Case{51, 0, true}, Case{30, 15, false}, Case{30, 25, true}}) {
    RateController rc;
    rc.Reset(20000, 60, true);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 2; ++i) {
      rc.OnSample({t0 + i * 200ms, 4'800'000, 30, 0, 0, 0});
    }
    rc.OnSample({t0 + 400ms, 4'800'000, c.rtt, 0, c.trend, 0});
    rc.OnSample({t0 + 600ms, 4'800'000, c.rtt, 0, c.trend, 0});
    const auto d = rc.Poll(t0 + 700ms);
    EXPECT_EQ(rc.Starting(), !c.cut) << c.rtt << " " << c.trend;
    EXPECT_EQ(d.has_value(), c.cut) << c.rtt << " " << c.trend;
    if (d) EXPECT_EQ(d->target.kbps, 4080);  // 85 % of what it delivered
  }
}

// A delay above its bound once, between ordinary ones, is a busy machine, not a queue.
TEST(RateControl, ASingleDelaySpikeIsNoSign) {
  for (const bool starting : {true, false}) {
    RateController rc;
    rc.Reset(20000, 60, starting);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 20; ++i) {
      rc.OnSample({t0 + i * 200ms, 4'800'000, 30, 0, i % 2 ? 80 : 0, 0});
    }
    EXPECT_EQ(rc.Starting(), starting);
    rc.OnSample({t0 + 4s, 4'800'000, 30, 0, 80, 0});
    EXPECT_FALSE(rc.Starting());  // twice running: a sign
  }
}

// A probe overruns the path when it cannot take the next step: its first sign ends it, with no
// cut, before the queue it makes overflows.
TEST(RateControl, AProbeEndsAtItsFirstSign) {
  RateController rc;
  rc.Reset(20000, 60, /*startPhase=*/true, /*probe=*/true);
  const auto t0 = Clock::time_point{} + 1h;
  auto t = 0ms;
  for (; t < 5s && !rc.Probing(); t += 50ms) {
    if (t.count() % 200 == 0) rc.OnSample({t0 + t, 4'800'000, 30, 0, 0, 0});
    rc.Poll(t0 + t);
  }
  ASSERT_TRUE(rc.Probing());
  const auto before = rc.Current();
  rc.OnSample({t0 + t, 4'800'000, 30, 0, 30, 0});
  EXPECT_FALSE(rc.Probing());
  EXPECT_FALSE(rc.Starting());
  const auto d = rc.Poll(t0 + t + 50ms);
  EXPECT_FALSE(d && d->target.kbps < before.kbps);
}

// A probed start: each step is tried first with parity for a third more on the wire. On
// 8 Mbit/s the probe at 5 fits and the step goes to 6.5; the probe at 6.5 (8.7 on the wire)
// finds the queue, and the phase ends there without a cut and without ever overrunning the
// link with pictures.
TEST(RateControl, AProbedStartStopsBeforeThePicturesOverrunThePath) {
  RateController rc;
  rc.Reset(20000, 60, /*startPhase=*/true, /*probe=*/true);
  const auto t0 = Clock::time_point{} + 1h;
  std::vector<Applied> applied;
  int probes = 0;
  for (auto t = 0ms; t < 20s; t += 50ms) {
    if (t.count() % 200 == 0) {
      const double wire = static_cast<double>(rc.Current().kbps) * (rc.Probing() ? 4.0 / 3 : 1);
      const bool over = wire > 8000;
      rc.OnSample({t0 + t, static_cast<std::uint64_t>(std::min(wire, 8000.0) * 970),
                   over ? 60u : 30u, 0, over ? 30 : 0, 0});
    }
    if (t.count() % 250 == 0) {
      if (auto d = rc.Poll(t0 + t)) applied.push_back({t, d->target});
      probes += rc.Probing() ? 1 : 0;
    }
  }
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied[0].target.kbps, 6500);
  EXPECT_GE(probes, 2);
  EXPECT_FALSE(rc.Starting());
  EXPECT_FALSE(rc.Probing());
  for (const auto& a : applied) {
    EXPECT_GE(a.target.kbps, 6500) << a.at.count();  // no cut
    EXPECT_LE(a.target.kbps, 8000) << a.at.count();
  }
}

TEST(RateControl, NoStartPhaseAtOrBelowTheFloorOrWithoutAsking) {
  RateController rc;
  rc.Reset(1500, 60, true);
  EXPECT_FALSE(rc.Starting());
  EXPECT_EQ(rc.Current().kbps, 1500);
  rc.Reset(20000, 60);
  EXPECT_FALSE(rc.Starting());
  EXPECT_EQ(rc.Current().kbps, 20000);
  rc.Reset(20000, 60, true);
  EXPECT_TRUE(rc.Starting());
  rc.OnVideoDropped(Clock::now());
  EXPECT_FALSE(rc.Starting());
}

}  // namespace
}  // namespace qrc
