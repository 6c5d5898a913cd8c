#include "service/process_info.h"

#include <atomic>

namespace qrc {
namespace {
std::atomic<int> gUDPPort{kDefaultUDPPort};
}

int udpPortFor(long long port, long long udpPort) {
  if (udpPort > 0) return static_cast<int>(udpPort);
  if (port > 1) return static_cast<int>(port - 1);
  return kDefaultUDPPort;
}

int UDPPort() {
  return gUDPPort.load(std::memory_order_relaxed);
}
void FixUDPPort(int port) {
  gUDPPort.store(port, std::memory_order_relaxed);
}

}  // namespace qrc
