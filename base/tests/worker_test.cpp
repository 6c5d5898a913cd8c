#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a body ends, and what the worker says about it.
struct EndCase {
  const char* label;
  std::function<void()> end;
  const char* logged;
  bool failureRuns;
};

TEST(Worker, AnEndOfTheBodyIsSaidOnceAndOnlyWhenItThrew) {
  const EndCase cases[] = {
      {"returns", [] {}, "", false},
      {"std exception", [] { throw std::runtime_error("boom"); }, "[T] The task failed: boom\n",
       true},
      {"other throw", [] { throw 7; }, "[T] The task failed\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<int> failures{0};
    ::testing::internal::CaptureStdout();
    {
      Worker w(
          "[T] The task", [&c](std::stop_token) { c.end(); }, [&failures] { ++failures; });
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.logged);
    EXPECT_EQ(failures.load(), c.failureRuns ? 1 : 0);
  }
}

TEST(Worker, AThrowingFailureHandlerStaysInItsThread) {
  ::testing::internal::CaptureStdout();
  {
    Worker w(
        "[T] w", [](std::stop_token) { throw std::logic_error("x"); },
        [] { throw std::runtime_error("again"); });
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[T] w failed: x\n");
}

TEST(Worker, StopWakesItsWaitsPromptly) {
  // Each kind of wait a body may use, each far longer than the test.
  const std::pair<const char*, std::function<bool(std::stop_token)>> waits[] = {
      {"SleepFor", [](std::stop_token t) { return SleepFor(t, 1h); }},
      {"SleepUntil steady", [](std::stop_token t) { return SleepUntil(t, Clock::now() + 1h); }},
      {"SleepUntil system",
       [](std::stop_token t) { return SleepUntil(t, std::chrono::system_clock::now() + 1h); }},
      {"WakeSignal",
       [](std::stop_token t) {
         WakeSignal never;
         return never.WaitFor(t, 1h);
       }},
  };
  for (const auto& c : waits) {
    SCOPED_TRACE(c.first);
    const auto& wait = c.second;
    std::latch started(1);
    std::atomic<int> result{-1};
    Worker w("[T] w", [&](std::stop_token t) {
      started.count_down();
      result = wait(t) ? 1 : 0;
    });
    started.wait();
    std::this_thread::sleep_for(20ms);  // well inside its wait
    const auto t0 = Clock::now();
    w.Stop();
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_FALSE(w.Running());
    EXPECT_EQ(result.load(), 0);  // it said it woke for the stop
  }
}

TEST(Worker, WaitsThatEndByThemselvesSaySo) {
  std::stop_source none;
  EXPECT_TRUE(SleepFor(none.get_token(), 5ms));
  EXPECT_TRUE(SleepUntil(none.get_token(), std::chrono::system_clock::now() + 5ms));
  WakeSignal s;
  EXPECT_FALSE(s.WaitFor(none.get_token(), 5ms));  // nothing came
  s.Set();                                         // kept for the next wait
  EXPECT_TRUE(s.WaitFor(none.get_token(), 1h));
  EXPECT_FALSE(s.WaitFor(none.get_token(), 5ms));  // taken once
  none.request_stop();
  EXPECT_FALSE(SleepFor(none.get_token(), 1h));  // already stopped: no wait at all
}

TEST(Worker, WakeSignalWakesAWaitingWorker) {
  WakeSignal s;
  std::promise<bool> woke;
  Worker w("[T] w", [&](std::stop_token t) { woke.set_value(s.WaitFor(t, 1h)); });
  std::this_thread::sleep_for(10ms);
  s.Set();
  auto f = woke.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Worker, TheDestructorJoins) {
  std::atomic<bool> ended{false};
  {
    Worker w("[T] w", [&](std::stop_token t) {
      SleepFor(t, 1h);
      std::this_thread::sleep_for(30ms);  // a last step after the stop
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(Worker, StopFromItsOwnThreadOnlyAsks) {
  std::promise<Worker*> self;
  std::atomic<bool> sawStop{false};
  Worker w("[T] w", [&](std::stop_token t) {
    Worker* me = self.get_future().get();
    me->Stop();  // would deadlock or throw if it joined itself
    sawStop = t.stop_requested();
  });
  self.set_value(&w);
  w.Stop();
  EXPECT_TRUE(sawStop.load());
  EXPECT_FALSE(w.Running());
}

TEST(Worker, TheLastOwnerMayLetGoOnTheWorkersOwnThread) {
  // Shared, as the detached thread may still be leaving when the test has ended.
  auto held = std::make_shared<Worker>();
  auto release = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  auto ownerGone = done->get_future();
  *held = Worker("[T] w", [held, release, done](std::stop_token t) mutable {
    release->get_future().wait();
    auto last = std::move(held);
    last.reset();  // the destructor runs here, on this thread
    if (t.stop_requested()) done->set_value();
  });
  held.reset();  // the body's copy is the last owner now
  release->set_value();
  ASSERT_EQ(ownerGone.wait_for(2s), std::future_status::ready);
}

TEST(Worker, MovingInStopsTheOldThread) {
  std::atomic<bool> firstEnded{false};
  Worker w("[T] first", [&](std::stop_token t) {
    SleepFor(t, 1h);
    firstEnded = true;
  });
  w = Worker("[T] second", [](std::stop_token t) { SleepFor(t, 1h); });
  EXPECT_TRUE(firstEnded.load());
  EXPECT_TRUE(w.Running());
  w.Stop();
  EXPECT_FALSE(w.Running());
  Worker idle;  // no thread: stopping is a no-op
  idle.Stop();
  EXPECT_FALSE(idle.Running());
}

}  // namespace
}  // namespace qrc
