#include "base/worker.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace qrc {
namespace {

void logFailure(const std::string& name, const char* what) {
  try {
    LogLine(what ? name + " failed: " + what : name + " failed");
  } catch (...) {
    // No memory for the line: the thread still ends quietly.
  }
}

}  // namespace

void Worker::runGuarded(const std::string& name, const std::function<void()>& onFailure,
                        const std::function<void()>& call) noexcept {
  try {
    call();
    return;
  } catch (const std::exception& e) {
    logFailure(name, e.what());
  } catch (...) {
    logFailure(name, nullptr);
  }
  if (!onFailure) return;
  try {
    onFailure();
  } catch (...) {
    // Already said once; nothing more may leave the thread.
  }
}

Worker::~Worker() {
  Stop();
  // Still joinable only when the last owner let go on the worker's own thread.
  if (thread_.joinable()) thread_.detach();
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this == &other) return *this;
  Stop();
  if (thread_.joinable()) thread_.detach();
  stop_ = std::move(other.stop_);
  thread_ = std::move(other.thread_);
  return *this;
}

void Worker::RequestStop() noexcept {
  stop_.request_stop();
}

void Worker::Stop() noexcept {
  RequestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  return SleepUntil(std::move(stop), std::chrono::steady_clock::now() + d);
}

void WakeSignal::Set() {
  {
    std::lock_guard lk(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::WaitFor(std::stop_token stop, std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, stop, d, [this] { return set_; });
  if (stop.stop_requested()) return false;
  return std::exchange(set_, false);
}

}  // namespace qrc
