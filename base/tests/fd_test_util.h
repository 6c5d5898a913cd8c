#pragma once

// Descriptor helpers shared by tests of several libraries (header-only: the test targets
// have no common support library below the service).

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace qrc::testing {

// Descriptors open in this process now: a test compares counts to find leaks.
inline int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Everything readable from `fd` until it stays quiet for `quietMs`, split into lines.
inline std::vector<std::string> readLinesUntilQuiet(int fd, int quietMs) {
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quietMs) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> out;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace qrc::testing
