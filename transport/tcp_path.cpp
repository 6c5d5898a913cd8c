// TCP_INFO and TCP_NOTSENT_LOWAT.
#include "transport/tcp_path.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <limits>

namespace qrc {

std::optional<TCPFigures> readTCPFigures(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::nullopt;
  // The delivery rate is among the last fields this code reads: a shorter answer is an older
  // kernel without them.
  if (len < offsetof(tcp_info, tcpi_delivery_rate) + sizeof ti.tcpi_delivery_rate) {
    return std::nullopt;
  }
  TCPFigures f;
  f.bytesAcked = ti.tcpi_bytes_acked;
  f.deliveryRateBps = ti.tcpi_delivery_rate * 8;
  f.appLimited = ti.tcpi_delivery_rate_app_limited;
  f.rttUs = ti.tcpi_rtt;
  f.notsentBytes = ti.tcpi_notsent_bytes;
  f.totalRetrans = ti.tcpi_total_retrans;
  f.segsOut = ti.tcpi_segs_out;
  return f;
}

bool setRetransmitCap(int fd, std::chrono::milliseconds cap) {
  // Newer than this system's headers.
  constexpr int kTCPRtoMaxMs = 44;
  const int v = static_cast<int>(cap.count());
  return ::setsockopt(fd, IPPROTO_TCP, kTCPRtoMaxMs, &v, sizeof v) == 0;
}

bool setUnsentLimit(int fd, std::uint32_t bytes) {
  const unsigned v = bytes ? bytes : std::numeric_limits<unsigned>::max();
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) == 0;
}

}  // namespace qrc
