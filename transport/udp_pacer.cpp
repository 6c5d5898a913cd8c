// The UDP highway's token bucket.
#include "transport/udp_pacer.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace qrc {

void UdpPacer::SetRate(std::uint64_t bps, Clock::time_point now) {
  std::lock_guard lk(mu_);
  const double want = static_cast<double>(bps) / 8;
  if (want > 0 && bytesPerSecond_ > 0 && want < bytesPerSecond_) {
    if (lower_ < 0) lowerAt_ = now + kLowerAfter;  // a second cut does not put it off
    lower_ = want;
    return;
  }
  bytesPerSecond_ = want;
  lower_ = -1;
  tokens_ = std::min(tokens_, burstLocked());
}

void UdpPacer::lowerWhenDue(Clock::time_point now) {
  if (lower_ < 0 || now < lowerAt_) return;
  bytesPerSecond_ = lower_;
  lower_ = -1;
  tokens_ = std::min(tokens_, burstLocked());
}

std::uint64_t UdpPacer::Rate() const {
  std::lock_guard lk(mu_);
  return static_cast<std::uint64_t>(bytesPerSecond_ * 8);
}

double UdpPacer::burstLocked() const {
  return std::max(static_cast<double>(kMinBurstBytes),
                  bytesPerSecond_ * std::chrono::duration<double>(kBurstTime).count());
}

std::size_t UdpPacer::BurstBytes() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(burstLocked());
}

void UdpPacer::refill(Clock::time_point now) {
  if (at_ == Clock::time_point{}) {
    tokens_ = burstLocked();
    at_ = now;
    return;
  }
  if (now <= at_) return;
  tokens_ = std::min(burstLocked(),
                     tokens_ + std::chrono::duration<double>(now - at_).count() * bytesPerSecond_);
  at_ = now;
}

UdpPacer::Clock::duration UdpPacer::Reserve(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (bytesPerSecond_ <= 0) return Clock::duration::zero();
  refill(now);
  lowerWhenDue(now);
  const double need = static_cast<double>(bytes);
  const double maxDebt = bytesPerSecond_ * std::chrono::duration<double>(kMaxWait).count();
  const double before = tokens_;
  tokens_ = std::max(tokens_ - need, -maxDebt);
  if (before >= need) return Clock::duration::zero();
  const double seconds = std::min((need - before) / bytesPerSecond_,
                                  std::chrono::duration<double>(kMaxWait).count());
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void UdpPacer::Charge(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (bytesPerSecond_ <= 0) return;
  refill(now);
  lowerWhenDue(now);
  const double maxDebt = bytesPerSecond_ * std::chrono::duration<double>(kMaxWait).count();
  tokens_ = std::max(tokens_ - static_cast<double>(bytes), -maxDebt);
}

namespace {
std::size_t datagramBytes(const mmsghdr& m) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < m.msg_hdr.msg_iovlen; ++i) n += m.msg_hdr.msg_iov[i].iov_len;
  return n;
}
}  // namespace

bool sendPaced(int fd, mmsghdr* msgs, std::size_t count, UdpPacer& pacer,
               const std::atomic<bool>& closed) {
  const std::size_t burst = pacer.BurstBytes();
  std::size_t sent = 0;
  while (sent < count) {
    std::size_t end = sent, bytes = 0;
    do {
      bytes += datagramBytes(msgs[end]);
      ++end;
    } while (end < count && bytes + datagramBytes(msgs[end]) <= burst);
    const auto wait = pacer.Reserve(bytes, UdpPacer::Clock::now());
    if (wait > UdpPacer::Clock::duration::zero()) {
      std::this_thread::sleep_for(wait);
      if (closed.load()) return false;
    }
    while (sent < end) {
      const int n = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(end - sent), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  return true;
}

}  // namespace qrc
