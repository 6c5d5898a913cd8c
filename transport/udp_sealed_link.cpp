/*
 * Applies the UDP sealer and opener to a session's socket traffic: builds the clear prefix, seals
 * outgoing batches into the sender's own buffers, and filters and opens what arrives. A receiver
 * makes the cheap checks first (marker, rest of the prefix, size), hands what remains to the
 * opener, and counts the outcome in atomics that other threads may read. DueLine turns those
 * counts into an occasional log line.
 */
#include "transport/udp_sealed_link.h"

#include <algorithm>
#include <cstring>

namespace qrc {
std::array<std::uint8_t, kSealedPrefix> sealedPrefixOf(std::uint32_t session) {
  // Big-endian after the marker: session 0x01020304 leaves as 01 02 03 04, the order
  // sealedSessionOf reads.
  return {kSealedMagic[0],
          kSealedMagic[1],
          kSealedMagic[2],
          kSealedMagic[3],
          static_cast<std::uint8_t>(session >> 24),
          static_cast<std::uint8_t>(session >> 16),
          static_cast<std::uint8_t>(session >> 8),
          static_cast<std::uint8_t>(session)};
}

namespace {
// Copies a clear prefix into a fixed slot; one longer than the slot is cut (never made here).
std::size_t keepPrefix(std::span<const std::uint8_t> p,
                       std::array<std::uint8_t, kSealedMaxPrefix>& slot) {
  const std::size_t n = std::min(p.size(), slot.size());
  std::copy_n(p.begin(), n, slot.begin());
  return n;
}
}  // namespace

bool isSealedDatagram(std::span<const std::uint8_t> d) {
  return d.size() >= kSealedPrefix && std::memcmp(d.data(), kSealedMagic.data(), 4) == 0;
}

std::uint32_t sealedSessionOf(std::span<const std::uint8_t> d) {
  // Reads bytes 4 to 7 without a length check of its own, so isSealedDatagram must have accepted
  // `d` first.
  return std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7];
}

std::string SealDropsText(const SealDrops& d) {
  return "forged=" + std::to_string(d.forged) + " replayed=" + std::to_string(d.replayed) +
         " short=" + std::to_string(d.shortOnes) + " unsealed=" + std::to_string(d.unsealed);
}

SealedSender::SealedSender(const UdpSealKey& key, SealDirection direction, std::uint32_t session,
                           unsigned lane)
    : SealedSender(key, direction, sealedPrefixOf(session), lane) {}

// Relies on prefix_ being declared before prefixSize_: it is zeroed first and then filled by
// keepPrefix. In the other order the zeroing would wipe the copied prefix.
SealedSender::SealedSender(const UdpSealKey& key, SealDirection direction,
                           std::span<const std::uint8_t> prefix, unsigned lane)
    : sealer_(key, direction, lane), prefixSize_(keepPrefix(prefix, prefix_)) {}

bool SealedSender::SealBatch(std::span<mmsghdr> msgs) {
  // Both vectors grow before the loop because messages are pointed into them; a resize halfway
  // could move the buffers under earlier messages.
  if (bufs_.size() < msgs.size()) {
    bufs_.resize(msgs.size());
    iov_.resize(msgs.size());
  }
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    msghdr& h = msgs[i].msg_hdr;
    if (h.msg_iovlen < 1 || h.msg_iovlen > 2) return false;
    const std::span<const std::uint8_t> head(static_cast<const std::uint8_t*>(h.msg_iov[0].iov_base),
                                             h.msg_iov[0].iov_len);
    std::span<const std::uint8_t> body;
    if (h.msg_iovlen == 2) {
      body = {static_cast<const std::uint8_t*>(h.msg_iov[1].iov_base), h.msg_iov[1].iov_len};
    }
    const std::size_t n =
        sealer_.SealInto({prefix_.data(), prefixSize_}, head, body, bufs_[i]);
    // Earlier messages already point at sealed copies while this one and those after it are still
    // plain, which is why a failed batch must not be sent.
    if (n == 0) return false;
    iov_[i] = {bufs_[i].data(), n};
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
  }
  return true;
}

std::span<const std::uint8_t> SealedSender::SealOne(std::span<const std::uint8_t> d) {
  // Uses a buffer apart from the batch's, so sealing one datagram leaves the last batch's views
  // intact.
  const std::size_t n = sealer_.SealInto({prefix_.data(), prefixSize_}, d, {}, one_);
  return {one_.data(), n};
}

SealedReceiver::SealedReceiver(const UdpSealKey& key, SealDirection direction,
                               std::uint32_t session)
    : SealedReceiver(key, direction, sealedPrefixOf(session)) {}

SealedReceiver::SealedReceiver(const UdpSealKey& key, SealDirection direction,
                               std::span<const std::uint8_t> prefix)
    : opener_(key, direction), prefixSize_(keepPrefix(prefix, prefix_)) {}

std::span<const std::uint8_t> SealedReceiver::Open(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || !std::equal(prefix_.begin(), prefix_.begin() + 4, d.begin())) {
    CountUnsealed();
    return {};
  }
  if (d.size() < prefixSize_) {
    short_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Another session's id (or token) under this key can only be made up: no work spent on it.
  if (!std::equal(prefix_.begin() + 4, prefix_.begin() + static_cast<long>(prefixSize_),
                  d.begin() + 4)) {
    forged_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // With the 8-byte session prefix the limit is 8 + 24 + 1336 = 1368 bytes.
  if (d.size() > prefixSize_ + kSealOverhead + kSealedMaxInner) {
    // Larger than anything either end sends: counted with the short ones (misshapen).
    short_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::size_t size = 0;
  // The opener's own counters are plain integers for its thread; the outcome is counted again in
  // atomics so that Drops can be called from elsewhere.
  switch (opener_.OpenInto(d, prefixSize_, plain_, size)) {
    case UdpOpener::Result::kOpened:
      opened_.fetch_add(1, std::memory_order_relaxed);
      return {plain_.data(), size};
    case UdpOpener::Result::kForged:
      forged_.fetch_add(1, std::memory_order_relaxed);
      break;
    case UdpOpener::Result::kReplayed:
      replayed_.fetch_add(1, std::memory_order_relaxed);
      break;
    case UdpOpener::Result::kShort:
      short_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  return {};
}

SealDrops SealedReceiver::Drops() const {
  // Four separate loads, so during traffic the counts may come from slightly different moments.
  return {forged_.load(std::memory_order_relaxed), replayed_.load(std::memory_order_relaxed),
          short_.load(std::memory_order_relaxed), unsealed_.load(std::memory_order_relaxed)};
}

std::optional<std::string> SealedReceiver::DueLine(Clock::time_point now) {
  const SealDrops d = Drops();
  if (d.Total() == lastTotal_) return std::nullopt;
  // A default lastLine_ means no line was made yet, so the first drop is reported at once. A drop
  // 2 seconds after a line returns nothing here but leaves lastTotal_ alone, so a call at 5
  // seconds or later still reports it.
  if (lastLine_ != Clock::time_point{} && now - lastLine_ < kLogGap) return std::nullopt;
  lastLine_ = now;
  lastTotal_ = d.Total();
  return SealDropsText(d);
}

}  // namespace qrc
