#include "base/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Cache = SingleFlightCache<int>;

// A computation of `value` running in a thread of its own until Release.
class HeldComputation {
 public:
  HeldComputation(Cache& cache, int value)
      : thread_([&cache, value, this] {
          cache.Get([&] {
            started_.arrive_and_wait();
            release_.arrive_and_wait();
            return value;
          });
        }) {
    started_.arrive_and_wait();
  }
  ~HeldComputation() {
    if (thread_.joinable()) Release();
  }
  void Release() {
    release_.arrive_and_wait();
    thread_.join();
  }

 private:
  std::latch started_{2}, release_{2};
  std::thread thread_;
};

TEST(SingleFlightCache, ReusedForItsPeriodThenComputedAgain) {
  Cache::Clock::time_point now{};
  Cache cache(1000ms, 5s, [&now] { return now; });
  int runs = 0;
  const auto compute = [&runs] { return ++runs; };
  EXPECT_EQ(cache.Get(compute), 1);
  now += 999ms;
  EXPECT_EQ(cache.Get(compute), 1);
  now += 1ms;
  EXPECT_EQ(cache.Get(compute), 2);
  cache.Invalidate();
  EXPECT_EQ(cache.Get(compute), 3);
}

TEST(SingleFlightCache, AFailedComputationIsNeitherSharedNorKept) {
  Cache cache(1000ms, 5s);
  EXPECT_THROW(cache.Get([]() -> int { throw std::runtime_error("probe"); }), std::runtime_error);
  EXPECT_EQ(cache.Get([] { return 7; }), 7);
}

// Callers that ask while a computation runs wait for it and share its result, even when it is
// not kept at all (no reuse period): only sharing explains a single run then.
TEST(SingleFlightCache, CallersDuringAComputationShareIt) {
  Cache cache(0ms, 5s);
  constexpr int kCallers = 6;
  std::atomic<int> runs{0};
  std::atomic<int> asking{0};
  std::latch go(kCallers + 1);
  std::vector<int> got(kCallers);
  std::vector<std::thread> callers;
  std::thread first([&] {
    cache.Get([&] {
      ++runs;
      go.arrive_and_wait();  // the others are released now and ask while this runs
      // `asking` counts callers about to call Get: give the last of them a moment to get there.
      for (int i = 0; i < 5000 && asking.load() < kCallers; ++i) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(300ms);
      return 42;
    });
  });
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      ++asking;
      got[i] = cache.Get([&] {
        ++runs;
        return 0;
      });
    });
  }
  first.join();
  for (auto& t : callers) t.join();
  for (int v : got) EXPECT_EQ(v, 42);
  EXPECT_EQ(runs.load(), 1);
}

// A computation that started before an invalidation may describe the state before a change:
// whoever asks after the invalidation gets a computation of its own, and the older result is
// not kept either.
TEST(SingleFlightCache, NoCallerAfterAnInvalidationJoinsAnOlderComputation) {
  Cache cache(1000ms, 5s);
  HeldComputation first(cache, 1);
  cache.Invalidate();
  EXPECT_EQ(cache.Get([] { return 2; }), 2);
  first.Release();
  EXPECT_EQ(cache.Get([] { return 3; }), 2);
}

// A computation that outlives the waiting bound: the waiter computes for itself.
TEST(SingleFlightCache, WaitingIsBounded) {
  Cache cache(1000ms, 100ms);
  HeldComputation first(cache, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cache.Get([] { return 2; }), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  first.Release();
}

}  // namespace
}  // namespace qrc
