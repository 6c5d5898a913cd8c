#pragma once

// The kernel's own figures for a TCP socket, and the bound on what it keeps unsent. Kept apart
// from the rest of the transport because the newer `tcp_info` fields come from the kernel's
// header, which clashes with the C library's.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qrc {

struct TCPFigures {
  std::uint64_t bytesAcked = 0;
  std::uint64_t deliveryRateBps = 0;  // the kernel's latest delivery rate, bits per second
  bool appLimited = false;            // ... measured while the sender had too little to send
  std::uint32_t rttUs = 0;
  std::uint32_t notsentBytes = 0;
  std::uint32_t totalRetrans = 0;
  std::uint32_t segsOut = 0;
};

// nullopt when `fd` is not TCP (a socket pair in a test) or the kernel is too old.
std::optional<TCPFigures> readTCPFigures(int fd);

// Caps the retransmission backoff at `cap` (TCP_RTO_MAX_MS; the kernel takes 1 s and more);
// false when the kernel does not have it.
bool setRetransmitCap(int fd, std::chrono::milliseconds cap);

// Writability (poll and non-blocking send) then waits until fewer than `bytes` are unsent;
// false when the socket does not take it. Zero lifts the bound.
bool setUnsentLimit(int fd, std::uint32_t bytes);

}  // namespace qrc
