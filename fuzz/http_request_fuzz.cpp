// HTTP requests through the server's own read path: a real server on loopback, the guard in
// front of its routes as in the agent, and the input written on a fresh connection whose
// sending half is then closed. Routes read bodies in the ways handlers do (a capped read, an
// uncapped one, none at all so that the server drains it, a take-over, a failing handler), so
// request lines, header fields, chunked bodies with their extensions and trailers, and the
// limits all come from the input. The server must answer or close within the deadlines and
// every answer must be HTTP; a connection that stays open past them is a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "admission/guard.h"
#include "fuzz/fuzz_support.h"
#include "http/http_server.h"

namespace {

using namespace std::chrono_literals;
using qrc::fuzz::Check;
using Clock = std::chrono::steady_clock;

void route(qrc::http::ResponseWriter& w, qrc::http::Request& r) {
  std::string body;
  if (r.path == "/capped") {
    r.LimitBody(1024);
    const bool ok = r.ReadBody(body);
    Check(!ok || body.size() <= 1024, "capped body read past its cap");
    w.WriteHeader(ok ? 200 : 413);
  } else if (r.path == "/read") {
    r.ReadBody(body);
    w.WriteHeader(200);
  } else if (r.path == "/throw") {
    throw std::runtime_error("handler failed \x01\r\n" + r.target);
  } else if (r.path == "/take") {
    if (auto taken = w.Hijack(); taken.ok()) {
      boost::system::error_code ec;
      taken.value().socket.close(ec);
    }
    return;
  } else {
    w.WriteHeader(r.method == "HEAD" ? 204 : 200);
  }
  w.Write(r.path);
}

struct Rig {
  qrc::rcSecurityGuard guard;
  qrc::http::Server server;
  std::thread loop;

  static qrc::http::ServerOptions options() {
    qrc::http::ServerOptions o;
    // Every byte is there at once, then the end of the stream: only a fault waits this long.
    o.readHeaderTimeout = 5s;
    o.idleTimeout = 5s;
    o.bodyReadTimeout = 5s;
    o.writeTimeout = 5s;
    return o;
  }
  Rig()
      : server(guard.wrap([](qrc::http::ResponseWriter& w, qrc::http::Request& r) { route(w, r); }),
               options()) {
    Check(server.Listen("127.0.0.1:0").ok(), "listen");
    loop = std::thread([this] { static_cast<void>(server.Serve()); });
  }
};

// Threads of this process: the server's connection threads are detached, and one still
// finishing a connection holds memory that the leak check would take for lost.
std::size_t threadCount() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

bool readAll(int fd, std::string& out, Clock::time_point deadline) {
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // end of stream or reset: the server let go
    if (out.size() < (1 << 20)) out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;  // serves until the process ends
  const std::size_t threadsBefore = threadCount();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(rig->server.LocalPort());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // libFuzzer's timer signal may interrupt the call; the connection then completes alone.
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    // Refused: the accept loop has stopped, the fault this harness exists to find.
    if (err != 0) qrc::fuzz::Fail("connect", std::strerror(err));
  }

  // The request bytes and the answers go both ways at once: a server answering pipelined
  // requests while the client still writes must not stall either side.
  std::string answer;
  std::size_t sent = 0;
  const auto deadline = Clock::now() + 30s;
  while (sent < size) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      Check(Clock::now() < deadline, "server stopped reading and did not close");
      continue;
    }
    if (p.revents & POLLIN) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_WR);
  Check(readAll(fd, answer, deadline), "connection still open after its request ended");
  // A reset instead of a close keeps the server's side out of TIME_WAIT.
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
  if (!answer.empty()) Check(answer.starts_with("HTTP/1.1 "), "answer is not HTTP", answer);
  while (threadCount() > threadsBefore) {
    Check(Clock::now() < deadline, "connection thread outlived its connection");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return 0;
}
