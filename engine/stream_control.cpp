/*
 * Carries key-picture and rate requests from the threads that ask to the one that runs a video
 * stream, and turns them into text lines for a helper process. Requests merge into one pending
 * record under a mutex, then an eventfd is signalled; Take empties both. CommandPacer spaces out
 * what was taken, and has no lock, so it belongs to a single thread. Lines are built and checked
 * against the same bounds, so a formatted line passes WriteStreamCommand's check.
 */
#include "engine/stream_control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

#include "engine/capture_video.h"

namespace qrc {

RateTarget clampRateTarget(RateTarget t) {
  t.kbps = std::clamp(t.kbps, kMinRateKbps, kMaxRateKbps);
  // Zero and below mean keep; a positive rate is pulled into range, so {1, 1000} becomes {100,
  // 120}.
  t.fps = t.fps <= 0 ? 0 : clampFPS(t.fps);
  return t;
}

StreamControl::StreamControl() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StreamControl::wake() {
  if (!wake_) return;
  const std::uint64_t one = 1;
  // Full (it never is: Take drains it) or failed: the path still finds the request when it
  // next looks.
  [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void StreamControl::RequestKey() {
  {
    std::lock_guard lk(mu_);
    pending_.key = true;
  }
  // Signalled only after the request is stored, so a woken thread finds it.
  wake();
}

void StreamControl::SetRate(RateTarget t) {
  {
    std::lock_guard lk(mu_);
    pending_.rate = clampRateTarget(t);
  }
  wake();
}

StreamControl::Requests StreamControl::Take() {
  // Drained before the requests are taken: one stored in between costs at most a spare wake-up.
  // The other way round, its signal could be swallowed while it still waits.
  if (wake_) {
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_.Get(), &n, sizeof n);
  }
  std::lock_guard lk(mu_);
  return std::exchange(pending_, {});
}

std::string keyCommandLine() {
  return "key";
}

std::string rateCommandLine(RateTarget t) {
  t = clampRateTarget(t);
  return "rate " + std::to_string(t.kbps) + " " + std::to_string(t.fps);
}

namespace {
std::optional<std::int64_t> digitsValue(std::string_view f) {
  // Six digits hold every allowed value and cannot overflow, so the result of from_chars needs no
  // check.
  if (f.empty() || f.size() > 6) return std::nullopt;
  if (!std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  std::from_chars(f.data(), f.data() + f.size(), v);
  return v;
}
}  // namespace

bool isStreamCommandLine(std::string_view line) {
  if (line == "key") return true;
  if (!line.starts_with("rate ")) return false;
  line.remove_prefix(5);
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  const auto kbps = digitsValue(line.substr(0, sp));
  // A further space lands in this field and fails the digit check: "rate 700 20 5" is refused.
  const auto fps = digitsValue(line.substr(sp + 1));
  return kbps && fps && *kbps >= kMinRateKbps && *kbps <= kMaxRateKbps &&
         (*fps == 0 || (*fps >= 15 && *fps <= 120));
}

bool WriteStreamCommand(int fd, std::string_view line) {
  static_assert(PIPE_BUF >= 64);
  if (fd < 0 || !isStreamCommandLine(line)) return false;
  const std::string data = std::string(line) + "\n";
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A pipe write of at most PIPE_BUF bytes is all or nothing: a short one cannot happen.
    return n == static_cast<ssize_t>(data.size());
  }
}

std::vector<std::string> CommandPacer::Lines(const StreamControl::Requests& r,
                                             Clock::time_point now) {
  if (r.rate) heldRate_ = r.rate;
  heldKey_ = heldKey_ || r.key;
  if (!heldRate_ && !heldKey_) return {};
  // Held requests leave only through a later call, which may bring nothing new: with a 250 ms gap,
  // a rate asked 100 ms after a send goes out at the first call from 250 ms on.
  if (lastSent_ && now - *lastSent_ < gap_) return {};
  lastSent_ = now;
  std::vector<std::string> out;
  if (heldRate_) out.push_back(rateCommandLine(*heldRate_));
  if (heldKey_) out.push_back(keyCommandLine());
  heldRate_.reset();
  heldKey_ = false;
  return out;
}

std::optional<CommandPacer::Clock::time_point> CommandPacer::Due() const {
  if (!heldRate_ && !heldKey_) return std::nullopt;
  return lastSent_ ? *lastSent_ + gap_ : Clock::time_point{};
}

}  // namespace qrc
