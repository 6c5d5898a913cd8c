#include "service/process_info.h"

#include <atomic>

namespace qrc {
namespace {
std::atomic<int> gUDPPort{kDefaultUDPPort};
}

int UDPPortFor(long long port, long long udpPort) {
  // A number past the port range is no port: 0 lets the system pick one, where a cast would
  // wrap it round into some other port.
  constexpr long long kMaxPort = 65535;
  if (udpPort > 0) return udpPort <= kMaxPort ? static_cast<int>(udpPort) : 0;
  if (port > 1) return port - 1 <= kMaxPort ? static_cast<int>(port - 1) : 0;
  return kDefaultUDPPort;
}

int fixedUDPPort() {
  return gUDPPort.load(std::memory_order_relaxed);
}
void fixUDPPort(int port) {
  gUDPPort.store(port, std::memory_order_relaxed);
}

}  // namespace qrc
