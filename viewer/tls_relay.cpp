#include "viewer/tls_relay.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

namespace qrc {
namespace {

using Clock = std::chrono::steady_clock;

Result<int> connectTo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int e = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list)) {
    return Status::Error(host + ": " + ::gai_strerror(e));
  }
  int fd = -1;
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    return Status::Error("cannot connect to " + host + ":" + std::to_string(port));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TlsRelay>> TlsRelay::Start(const std::string& host, std::uint16_t port,
                                                  const std::string& pin) {
  std::unique_ptr<TlsRelay> r(new TlsRelay);
  auto connected = connectTo(host, port);
  if (!connected.ok()) return std::move(connected).error();
  r->agentFd_ = connected.value();
  auto channel =
      http::TlsChannel::Connect(r->agentFd_, host, pin, Clock::now() + std::chrono::seconds(10));
  if (!channel.ok()) return std::move(channel).error();
  r->tls_ = std::move(channel).value();
  // A connected pair, not a listening port: nothing but this process can reach the relay.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Status::Error("no socket pair for the relay");
  }
  r->localFd_ = pair[0];
  r->viewerFd_ = pair[1];
  r->up_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

int TlsRelay::TakeViewerSocket() {
  return std::exchange(viewerFd_, -1);
}

// The upward half (viewer to agent) on this thread; the downward half on its own.
void TlsRelay::run() {
  down_ = std::thread([this] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      std::size_t got = 0;
      if (tls_->Read(buf.data(), buf.size(), got, std::nullopt) != http::TlsChannel::Status::kOk ||
          !writeAll(localFd_, buf.data(), got)) {
        break;
      }
    }
    ::shutdown(localFd_, SHUT_RDWR);
  });
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(localFd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t put = 0;
    if (tls_->Write(buf.data(), static_cast<std::size_t>(n), put,
                    Clock::now() + std::chrono::seconds(8)) != http::TlsChannel::Status::kOk) {
      break;
    }
  }
  ::shutdown(agentFd_, SHUT_RDWR);  // the downward half ends too
}

TlsRelay::~TlsRelay() {
  if (agentFd_ >= 0) ::shutdown(agentFd_, SHUT_RDWR);
  if (localFd_ >= 0) ::shutdown(localFd_, SHUT_RDWR);
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
  tls_.reset();
  for (int fd : {agentFd_, localFd_, viewerFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace qrc
