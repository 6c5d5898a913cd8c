#pragma once

#include <functional>
#include <string>

namespace qrc {

// The system-service supervisor exists only on Windows; here it always fails with its text.
std::string runWindowsService(long long port, const std::string& host, const std::string& token,
                              const std::string& userHome);

// SIGINT and SIGTERM are taken synchronously by one watcher thread. They must be blocked in
// every thread, so this runs first in main, before any thread exists.
void blockShutdownSignals();

// Starts the watcher: `onFirst` runs on the first signal; later signals are absorbed.
void startShutdownSignalWatcher(std::function<void()> onFirst);

}  // namespace qrc
