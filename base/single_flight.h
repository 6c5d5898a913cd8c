#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qrc {

// A value that is costly to find out (it runs desktop tools) and asked for in bursts: the
// callers that ask while it is being computed share that one computation, and its result is
// reused for `ttl` afterwards.
template <typename T>
class SingleFlightCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `waitBound`: the longest a caller waits for someone else's computation before it runs its
  // own (each computation is bounded by its tools' deadlines; this is a safety net).
  SingleFlightCache(std::chrono::milliseconds ttl, std::chrono::milliseconds waitBound,
                    std::function<Clock::time_point()> now = Clock::now)
      : ttl_(ttl), waitBound_(waitBound), now_(std::move(now)) {}
  SingleFlightCache(const SingleFlightCache&) = delete;
  SingleFlightCache& operator=(const SingleFlightCache&) = delete;

  // The cached value, the one being computed now, or a new one from `compute`. An exception
  // from `compute` reaches its own caller only; the waiters then compute for themselves.
  T Get(const std::function<T()>& compute) {
    std::unique_lock lk(mu_);
    if (cached_ && now_() - cachedAt_ < ttl_) return *cached_;
    // A computation that started before the last Invalidate may describe the state before a
    // change: it is not joined.
    if (auto f = flight_; f && f->generation == generation_) {
      landed_.wait_for(lk, waitBound_, [&f] { return f->done; });
      if (f->result) return *f->result;
    }
    auto mine = std::make_shared<Flight>();
    mine->generation = generation_;
    flight_ = mine;
    lk.unlock();
    Landing landing{*this, mine};
    T value = compute();
    std::lock_guard l(mu_);
    mine->result = value;
    return value;
  }

  // Forgets the value: the next Get computes afresh, also while a computation is running.
  void Invalidate() {
    std::lock_guard lk(mu_);
    ++generation_;
    cached_.reset();
  }

 private:
  struct Flight {
    std::uint64_t generation = 0;
    bool done = false;
    std::optional<T> result;  // empty when the computation failed
  };

  // Whatever happens to the computation, its waiters learn that it has ended.
  struct Landing {
    SingleFlightCache& c;
    const std::shared_ptr<Flight>& f;
    ~Landing() {
      std::lock_guard lk(c.mu_);
      f->done = true;
      if (c.flight_ == f) c.flight_.reset();
      if (f->result && f->generation == c.generation_) {
        c.cached_ = f->result;
        c.cachedAt_ = c.now_();
      }
      c.landed_.notify_all();
    }
  };

  const std::chrono::milliseconds ttl_, waitBound_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable landed_;
  std::uint64_t generation_ = 0;  // raised by Invalidate
  std::optional<T> cached_;
  Clock::time_point cachedAt_{};
  std::shared_ptr<Flight> flight_;
};

}  // namespace qrc
