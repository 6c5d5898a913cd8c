// A connection's own UDP socket and its receiver.
#include "transport/udp_own_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

namespace qrc {

OwnUDPSocket::OwnUDPSocket(int bufferBytes, std::size_t maxDatagram) : maxDatagram_(maxDatagram) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  fd_ = std::move(fd);
}

OwnUDPSocket::~OwnUDPSocket() {
  Stop();
}

void OwnUDPSocket::Start(Handler handler) {
  if (!fd_.Valid() || reader_.Running()) return;
  reader_ = Worker(
      "[KVM/Linux] The UDP receiver",
      [this, handler = std::move(handler)](std::stop_token stop) { receive(stop, handler); });
}

void OwnUDPSocket::receive(std::stop_token stop, const Handler& handler) {
  std::vector<std::uint8_t> buf(maxDatagram_);
  while (!stop.stop_requested()) {
    // A bounded wait, so that Stop is seen within it.
    pollfd pfd{fd_.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    handler({buf.data(), static_cast<std::size_t>(n)}, from);
  }
}

void OwnUDPSocket::SendTo(std::span<const std::uint8_t> d, const sockaddr_in& to) {
  if (!fd_.Valid()) return;
  ::sendto(fd_.Get(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

void OwnUDPSocket::Stop() {
  reader_.Stop();
  fd_.Reset();
}

}  // namespace qrc
