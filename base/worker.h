#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qrc {

// A thread of the agent's own, started and ended one way. The body gets a stop token; every
// wait inside it that should end on a stop waits on that token too (SleepFor, SleepUntil,
// WakeSignal, or a std::condition_variable_any wait given the token), so that Stop is bounded
// by the body's longest step. Nothing leaves the thread: an exception escaping the body is
// logged once, "<name> failed: <what>" ("<name> failed" when it is no std::exception), and
// then `onFailure` runs.
class Worker {
 public:
  Worker() = default;  // no thread
  // `body(std::stop_token)` runs on the new thread, which owns it (it may be move-only).
  template <typename Body>
  requires std::invocable<Body&, std::stop_token> Worker(std::string name, Body body,
                                                         std::function<void()> onFailure = {})
      : stop_(),
        thread_(
            [name = std::move(name), body = std::move(body),
             onFailure = std::move(onFailure)](std::stop_token token) mutable {
              runGuarded(name, onFailure, [&body, &token] { body(std::move(token)); });
            },
            stop_.get_token()) {}
  // Stops and joins; on the worker's own thread (the last owner went there) it detaches
  // instead, as a thread cannot join itself: the body then sees its stop and returns.
  ~Worker();
  Worker(Worker&& other) noexcept = default;
  // Stops this worker's own thread first (as the destructor does), then takes the other's.
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Asks the body to end and wakes its waits; never waits itself.
  void RequestStop() noexcept;
  // RequestStop, then waits for the body to end. From the worker's own thread it only asks.
  void Stop() noexcept;
  // A thread was started and not yet joined or let go.
  bool Running() const noexcept { return thread_.joinable(); }

 private:
  // The thread's root: `call`, with the catch-all and its one line.
  static void runGuarded(const std::string& name, const std::function<void()>& onFailure,
                         const std::function<void()>& call) noexcept;

  std::stop_source stop_{std::nostopstate};
  std::thread thread_;
};

// Sleeps for `d`, or until `stop` is requested; false when it woke for the stop.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);

// Sleeps until `at` on `Clock` (a wall-clock deadline too), or until `stop` is requested;
// false when it woke for the stop.
template <typename Clock, typename Duration>
bool SleepUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> at) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_until(lk, stop, at, [&stop] { return stop.stop_requested(); });
}

// A wake-up that one side sets and the worker waits for beside its stop (a new job, a kick).
// Sets made while nobody waits are kept (once) for the next wait.
class WakeSignal {
 public:
  void Set();
  // Waits up to `d` for a Set; true (and the signal taken) when one came, false on a stop
  // of `stop` or when `d` passed.
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace qrc
