#pragma once

// Loopback plumbing shared by the transport benchmarks.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace qrc::bench {

// A connected loopback TCP pair: `first` is the sender's end, `second` the receiver's.
inline std::pair<int, int> tcpPair() {
  const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lst, 1);
  socklen_t len = sizeof a;
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
  const int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int srv = ::accept(lst, nullptr, nullptr);
  ::close(lst);
  return {srv, cli};
}

// Reads and discards everything from `fd` until it ends.
class Drain {
 public:
  explicit Drain(int fd)
      : fd_(fd), t_([this] {
          std::vector<char> buf(1 << 20);
          while (::recv(fd_, buf.data(), buf.size(), 0) > 0) {
          }
        }) {}
  ~Drain() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread t_;
};

// Output of a shell command (an encoder), or "" when it fails.
inline std::string commandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) out.clear();
  return out;
}

}  // namespace qrc::bench
