#pragma once

// The other end of a UDP transport in tests and benchmarks: a loopback socket with a large
// receive buffer (a burst of a whole frame is not dropped by the kernel), which sends to a port
// and receives with a bounded wait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qrc::testing {

class UdpTestPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  UdpTestPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int rcv = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  ~UdpTestPeer() { ::close(fd_); }
  UdpTestPeer(const UdpTestPeer&) = delete;
  UdpTestPeer& operator=(const UdpTestPeer&) = delete;

  void Send(int port, std::span<const std::uint8_t> d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One datagram, or nothing within `timeout`.
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  // Every datagram until none came for `quiet`.
  std::vector<Bytes> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    std::vector<Bytes> out;
    while (auto d = Recv(quiet)) out.push_back(*d);
    return out;
  }
  int Port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace qrc::testing
