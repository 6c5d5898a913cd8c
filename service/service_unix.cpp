#include "service/service_unix.h"

#include <signal.h>

#include <thread>

namespace qrc {

std::string runWindowsService(long long, const std::string&, const std::string&,
                              const std::string&) {
  return "--service is only supported on Windows; run QuelvorRemoteCore directly on macOS/Linux";
}

namespace {
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startShutdownSignalWatcher(std::function<void()> onFirst) {
  std::thread([onFirst = std::move(onFirst)] {
    const sigset_t set = shutdownSignals();
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (first) {
        first = false;
        onFirst();
      }
    }
  }).detach();
}

}  // namespace qrc
