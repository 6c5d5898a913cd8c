#include "http/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"

namespace qrc::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Home of every connection socket. It is never run: connection threads use blocking calls
// only, and a process-lifetime context lets a taken-over socket outlive its server.
asio::io_context& socketContext() {
  static auto* ctx = new asio::io_context;
  return *ctx;
}

void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Waits until `fd` is ready for `events`; false when the deadline passes first.
bool waitReady(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  return waitDescriptor(fd, events, deadline);
}

error_code tlsError(TlsChannel::Status st) {
  switch (st) {
    case TlsChannel::Status::kOk:
      return {};
    case TlsChannel::Status::kEndOfStream:
      return asio::error::eof;
    case TlsChannel::Status::kTimeout:
      return beast::error::timeout;
    case TlsChannel::Status::kError:
      break;
  }
  return asio::error::connection_reset;
}

// A blocking socket as a Beast sync stream whose reads and writes give up at their deadlines.
// Writes never block in the kernel: a client that stops reading cannot hold the thread past
// the write deadline.
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineStream(tcp::socket& s) : s_(s) {}
  executor_type get_executor() { return s_.get_executor(); }

  void ExpireAt(Clock::time_point t) { deadline_ = t; }
  void ExpireNever() { deadline_.reset(); }
  void ExpireWritesAt(Clock::time_point t) { writeDeadline_ = t; }
  // From now on every byte goes through this TLS channel (owned by the connection).
  void UseTls(TlsChannel* tls) { tls_ = tls; }

  // True once data or end of stream can be read; false when the deadline passes first.
  bool WaitReadable() {
    return tls_ ? tls_->WaitReadable(deadline_)
                : waitReady(s_.native_handle(), POLLIN, deadline_);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, error_code& ec) {
    if (tls_) {
      ec = {};
      for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
        const asio::mutable_buffer mb(*it);
        if (mb.size() == 0) continue;
        std::size_t got = 0;
        ec = tlsError(tls_->Read(mb.data(), mb.size(), got, deadline_));
        return got;
      }
      return 0;
    }
    if (deadline_ && !WaitReadable()) {
      ec = beast::error::timeout;
      return 0;
    }
    return s_.read_some(b, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b) {
    error_code ec;
    const std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b, error_code& ec) {
    if (tls_) return writeTls(b, ec);
    iovec iov[64];
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && n < 64;
         ++it) {
      const asio::const_buffer cb(*it);
      if (cb.size() == 0) continue;
      iov[n++] = iovec{const_cast<void*>(cb.data()), cb.size()};
    }
    ec = {};
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      const ssize_t sent = ::sendmsg(s_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!waitReady(s_.native_handle(), POLLOUT, writeDeadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    error_code ec;
    const std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Small pieces (the head's) are joined so that they leave as one record; a large one goes
  // out by itself, uncopied.
  template <class ConstBuffers>
  std::size_t writeTls(const ConstBuffers& b, error_code& ec) {
    ec = {};
    std::size_t used = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      const asio::const_buffer cb(*it);
      if (cb.size() == 0) continue;
      if (used == 0 && cb.size() >= scratch_.size()) {
        std::size_t put = 0;
        ec = tlsError(tls_->Write(cb.data(), cb.size(), put, writeDeadline_));
        return put;
      }
      const std::size_t take = std::min(cb.size(), scratch_.size() - used);
      std::memcpy(scratch_.data() + used, cb.data(), take);
      used += take;
      if (used == scratch_.size()) break;
    }
    if (used == 0) return 0;
    std::size_t put = 0;
    ec = tlsError(tls_->Write(scratch_.data(), used, put, writeDeadline_));
    return ec ? 0 : used;
  }

  tcp::socket& s_;
  TlsChannel* tls_ = nullptr;
  std::array<char, 16 * 1024> scratch_{};
  std::optional<Clock::time_point> deadline_;  // reads
  std::optional<Clock::time_point> writeDeadline_;
};

std::string formatRemote(const tcp::socket& s) {
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string httpDate() {
  char buf[64];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

bool writeRaw(DeadlineStream& s, std::string_view text, std::chrono::milliseconds timeout) {
  s.ExpireWritesAt(Clock::now() + timeout);
  error_code ec;
  asio::write(s, asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

std::string plainAnswer(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::to_string(status) + " " + std::string(reason);
}

void writePlainAndClose(DeadlineStream& s, int status, std::string_view reason,
                        std::chrono::milliseconds timeout) {
  writeRaw(s, plainAnswer(status, reason), timeout);
}

// Beast's field table throws std::length_error for a single field name or value of 65,534
// bytes or more, even within the header limit (also for a trailer after a chunked body). To
// us that is a header too large, reported like the header limit.
template <class Read>
error_code readGuarded(Read&& read) {
  error_code ec;
  try {
    read(ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
  return ec;
}

// Anything past this in an unread body is not worth reading to keep the connection alive.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions opts;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  std::chrono::milliseconds backoff{0};
  bool acceptArmed = false;  // an accept or its retry is pending; loop thread only

  struct Conn {
    int fd = -1;
    std::string group;
    bool loopback = false;
    ConnectionState state;  // from accept: waiting for its first request
  };
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::uint64_t, Conn> managed;        // connection id -> its socket and group
  std::unordered_map<std::string, std::size_t> perGroup;  // remote groups with connections
  std::size_t loopbackCount = 0;
  std::size_t remoteCount = 0;
  std::uint64_t nextId = 0;
  std::size_t running = 0;  // connection threads alive
  std::size_t waitingForRoom = 0;  // of those, newcomers waiting for a slot
  bool closed = false;
  std::optional<std::string> serveError;

  void startAccept(const std::shared_ptr<State>& self);
  void onAccept(const std::shared_ptr<State>& self, error_code ec, tcp::socket sock);
  void admit(tcp::socket sock);
  // On the newcomer's own thread: waits up to opts.waitForRoom for a slot; its id, or none.
  std::optional<std::uint64_t> waitForRoom(Conn conn, Clock::time_point accepted);
  void runConnection(std::uint64_t id, tcp::socket sock, Clock::time_point accepted);
  void serveConnection(std::uint64_t id, tcp::socket& sock, const std::string& remote,
                       Clock::time_point accepted);

  // Counts a new connection in its pool, closing another of the pool to make room when it is
  // full; false when every slot is busy.
  bool admitLocked(const Conn& c) {
    if (c.loopback) {
      if (loopbackCount >= opts.maxLoopbackConnections &&
          !makeRoomLocked([](const Conn& o) { return o.loopback; })) {
        return false;
      }
      ++loopbackCount;
      return true;
    }
    auto inGroup = [&] {
      auto it = perGroup.find(c.group);
      return it == perGroup.end() ? std::size_t{0} : it->second;
    };
    // A host at its own cap makes room among its own connections only.
    if (inGroup() >= opts.maxConnectionsPerAddress &&
        !makeRoomLocked([&](const Conn& o) { return !o.loopback && o.group == c.group; })) {
      return false;
    }
    if (remoteCount >= opts.maxRemoteConnections &&
        !makeRoomLocked([](const Conn& o) { return !o.loopback; })) {
      return false;
    }
    ++perGroup[c.group];
    ++remoteCount;
    return true;
  }

  // Closes the connection of the pool (`inPool`) that chooseConnectionToClose names. It leaves
  // the counts at once; its thread wakes from the shutdown and ends by itself.
  template <class InPool>
  bool makeRoomLocked(InPool inPool) {
    std::vector<ConnectionState> states;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : managed) {
      if (!inPool(c)) continue;
      states.push_back(c.state);
      ids.push_back(id);
    }
    const auto pick = chooseConnectionToClose(states);
    if (!pick) return false;
    auto it = managed.find(ids[*pick]);
    ::shutdown(it->second.fd, SHUT_RDWR);  // the thread still owns the descriptor: no reuse
    eraseLocked(it);
    return true;
  }

  // Records where a connection stands; false when it was closed to make room, and its thread
  // must end.
  bool setPhase(std::uint64_t id, ConnectionPhase phase, Clock::time_point since) {
    std::lock_guard lk(mu);
    auto it = managed.find(id);
    if (it == managed.end()) return false;
    it->second.state = {phase, since};
    if (phase != ConnectionPhase::kBusy && waitingForRoom > 0) cv.notify_all();
    return true;
  }

  void eraseLocked(std::unordered_map<std::uint64_t, Conn>::iterator it) {
    const Conn& c = it->second;
    if (c.loopback) {
      --loopbackCount;
    } else {
      --remoteCount;
      if (auto g = perGroup.find(c.group); g != perGroup.end() && --g->second == 0) {
        perGroup.erase(g);
      }
    }
    managed.erase(it);
    if (waitingForRoom > 0) cv.notify_all();
  }

  // Unregisters a connection (at its end, or when a handler takes it over); idempotent, and a
  // no-op for one already closed to make room.
  void forget(std::uint64_t id) {
    std::lock_guard lk(mu);
    auto it = managed.find(id);
    if (it != managed.end()) eraseLocked(it);
  }
};

namespace {

class ConnBody final : public BodySource {
 public:
  // `waiting` marks the connection as waiting for its request while body bytes are awaited
  // (false: it was closed to make room), `busy` marks it busy again.
  ConnBody(DeadlineStream& stream, beast::flat_buffer& buf,
           bhttp::request_parser<bhttp::string_body>& parser, const ServerOptions& opts,
           bool expect100, std::function<bool()> waiting, std::function<void()> busy)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        opts_(opts),
        expect100_(expect100),
        waiting_(std::move(waiting)),
        busy_(std::move(busy)) {}

  void LimitBody(std::uint64_t limit) override {
    if (started_) return;
    parser_.body_limit(limit);
    limit_ = limit;
  }

  bool ReadBody(std::string& out) override {
    if (!started_) {
      if (expect100_ && !parser_.is_done() &&
          !writeRaw(stream_, "HTTP/1.1 100 Continue\r\n\r\n", opts_.writeTimeout)) {
        failed_ = true;
      }
      start();
    }
    if (!failed_ && !parser_.is_done()) {
      // Beast reserves room for a declared length before it checks the limit.
      const auto declared = parser_.content_length_remaining();
      if (limit_ && declared && *declared > *limit_) {
        failed_ = true;
      } else if (!waiting_()) {
        failed_ = true;
      } else {
        try {
          if (readGuarded([&](error_code& ec) { bhttp::read(stream_, buf_, parser_, ec); })) {
            failed_ = true;
          }
        } catch (const std::exception&) {  // out of memory
          failed_ = true;
        }
        busy_();
      }
    }
    out = parser_.get().body();
    return !failed_;
  }

  // After the handler: consume what it left unread so the next request can be parsed.
  bool Finish() {
    if (failed_) return false;
    if (parser_.is_done()) return true;
    if (!started_ && expect100_) return false;  // the client waits for our go-ahead: close
    const auto len = parser_.content_length_remaining();
    if (len && *len > kMaxDrainBytes) return false;
    start();
    parser_.body_limit(kMaxDrainBytes);
    if (!waiting_()) return false;
    error_code ec;
    try {
      ec = readGuarded([&](error_code& e) { bhttp::read(stream_, buf_, parser_, e); });
    } catch (const std::exception&) {
      return false;
    }
    busy_();
    parser_.get().body().clear();
    return !ec;
  }

 private:
  // One deadline for the whole body, however slowly it trickles in.
  void start() {
    if (started_) return;
    started_ = true;
    stream_.ExpireAt(Clock::now() + opts_.bodyReadTimeout);
  }

  DeadlineStream& stream_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::string_body>& parser_;
  const ServerOptions& opts_;
  bool expect100_;
  std::function<bool()> waiting_;
  std::function<void()> busy_;
  std::optional<std::uint64_t> limit_;
  bool started_ = false;
  bool failed_ = false;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Server::State& st, std::uint64_t id, tcp::socket& sock, beast::flat_buffer& buf,
             std::unique_ptr<TlsChannel>& tls)
      : st_(st), id_(id), sock_(sock), buf_(buf), tls_(tls) {}

  Fields& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
  }
  bool CanHijack() const override { return true; }
  Result<HijackedConn> Hijack() override {
    if (hijacked_) return Status::Error("connection already taken over");
    st_.forget(id_);
    hijacked_ = true;
    HijackedConn conn{std::move(sock_), beast::buffers_to_string(buf_.data()), std::move(tls_)};
    buf_.consume(buf_.size());
    return conn;
  }

  bool hijacked() const { return hijacked_; }

  bool Send(DeadlineStream& stream, bool isHead, bool keepAlive) {
    const int status = status_ == 0 ? 200 : status_;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    for (const auto& f : header_) res.insert(f.name_string(), f.value());
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, httpDate());
    if (bodyAllowed(status)) {
      if (!body_.empty() && res.find(bhttp::field::content_type) == res.end()) {
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      res.content_length(body_.size());
      if (!isHead) res.body() = std::move(body_);
    } else {
      res.erase(bhttp::field::content_length);
    }
    res.keep_alive(keepAlive);
    stream.ExpireWritesAt(Clock::now() + st_.opts.writeTimeout);
    error_code ec;
    if (isHead) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(stream, sr, ec);
    } else {
      bhttp::write(stream, res, ec);
    }
    return !ec;
  }

 private:
  Server::State& st_;
  std::uint64_t id_;
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  std::unique_ptr<TlsChannel>& tls_;
  Fields header_;
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

// Past a cap: a short answer if the socket takes it at once, then close. Runs on the accept
// loop, so nothing here may wait.
void refuseBusy(tcp::socket& sock) {
  static const std::string answer = plainAnswer(503, "Service Unavailable");
  const int fd = sock.native_handle();
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Unread request bytes would turn the close into a reset that can overtake the answer.
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  error_code ignored;
  sock.close(ignored);
}

// The message of an exception for a log line: it may carry request bytes, so only printable
// ASCII passes, and not too much of it.
std::string exceptionText(std::exception_ptr e) {
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = std::string(ex.what()).substr(0, 200);
  } catch (...) {
  }
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text;
}

}  // namespace

void Server::State::serveConnection(std::uint64_t id, tcp::socket& sock, const std::string& remote,
                                    Clock::time_point accepted) {
  DeadlineStream stream(sock);
  beast::flat_buffer buf;
  std::unique_ptr<TlsChannel> tls;
  bool refusePlain = false;
  if (opts.tls && opts.tlsMode != TlsMode::kOff) {
    // The first byte tells TLS from plain HTTP; it and the handshake fall under the header
    // deadline of the first request, and the connection stays "waiting" meanwhile.
    const auto deadline = accepted + opts.readHeaderTimeout;
    const int fd = sock.native_handle();
    if (!waitReady(fd, POLLIN, deadline)) return;
    std::uint8_t firstByte = 0;
    ssize_t n;
    do {
      n = ::recv(fd, &firstByte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    if (firstByte == kTlsHandshakeByte) {
      TlsChannel::Status status;
      tls = TlsChannel::Accept(opts.tls, fd, deadline, status);
      if (!tls) return;
      stream.UseTls(tls.get());
    } else if (opts.tlsMode == TlsMode::kRequire) {
      error_code ec;
      const auto peer = sock.remote_endpoint(ec);
      refusePlain = ec || !groupOfAddress(peer.address()).loopback;
    }
  }
  // A finished TLS connection says so (best effort); one taken over is its new owner's.
  struct CloseNotify {
    std::unique_ptr<TlsChannel>& tls;
    ~CloseNotify() {
      if (tls) tls->SendCloseNotify();
    }
  } closeNotify{tls};
  bool first = true;
  for (;;) {
    Clock::time_point requestStart = accepted;
    if (!first) {
      if (buf.size() == 0) {
        if (!setPhase(id, ConnectionPhase::kIdle, Clock::now())) return;
        stream.ExpireAt(Clock::now() + opts.idleTimeout);
        if (!stream.WaitReadable()) return;
      }
      requestStart = Clock::now();
      if (!setPhase(id, ConnectionPhase::kWaiting, requestStart)) return;
    }
    stream.ExpireAt(requestStart + opts.readHeaderTimeout);
    first = false;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(boost::none);  // routes set their own limit before reading
    const error_code ec =
        readGuarded([&](error_code& e) { bhttp::read_header(stream, buf, parser, e); });
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writePlainAndClose(stream, 431, "Request Header Fields Too Large", opts.writeTimeout);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        writePlainAndClose(stream, 400, "Bad Request", opts.writeTimeout);
      }
      return;
    }
    stream.ExpireNever();
    if (!setPhase(id, ConnectionPhase::kBusy, Clock::now())) return;  // closed to make room
    if (refusePlain) {
      writeRaw(stream,
               "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\nthis agent takes HTTPS only from other hosts\n",
               opts.writeTimeout);
      return;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!ParseTarget(req.target, req)) {
      writePlainAndClose(stream, 400, "Bad Request", opts.writeTimeout);
      return;
    }
    req.keepAlive = msg.keep_alive();
    req.remoteAddr = remote;
    req.secure = tls != nullptr;
    if (parser.content_length()) req.contentLength = *parser.content_length();
    const bool expect100 =
        msg.version() >= 11 && EqualFoldAscii(TrimSpace(msg[bhttp::field::expect]), "100-continue");
    req.header = std::move(static_cast<Fields&>(msg));
    if (req.host.empty()) req.host = std::string(req.Header("Host"));

    ConnBody body(
        stream, buf, parser, opts, expect100,
        [this, id, requestStart] { return setPhase(id, ConnectionPhase::kWaiting, requestStart); },
        [this, id] { setPhase(id, ConnectionPhase::kBusy, Clock::now()); });
    req.SetBodySource(&body);
    ConnWriter w(*this, id, sock, buf, tls);
    try {
      handler(w, req);
    } catch (...) {
      LogLine("[QuelvorRemoteCore] Handler for a request from " + remote +
              " failed: " + exceptionText(std::current_exception()));
      if (!w.hijacked()) {
        writePlainAndClose(stream, 500, "Internal Server Error", opts.writeTimeout);
      }
      return;
    }
    if (w.hijacked()) return;

    bool keepAlive = req.keepAlive && body.Finish();
    if (!w.Send(stream, req.method == "HEAD", keepAlive) || !keepAlive) return;
  }
}

void Server::State::runConnection(std::uint64_t id, tcp::socket sock, Clock::time_point accepted) {
  std::string remote;
  try {
    remote = formatRemote(sock);
    serveConnection(id, sock, remote, accepted);
  } catch (...) {
    // Whatever failed, this connection ends and the server goes on.
    LogLine("[QuelvorRemoteCore] Connection from " + remote +
            " ended by an error: " + exceptionText(std::current_exception()));
  }
  // Unregister before closing so that Close never shuts down a reused descriptor number. A
  // socket that was taken over is empty here.
  forget(id);
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

void Server::State::startAccept(const std::shared_ptr<State>& self) {
  acceptor.async_accept(socketContext(), [self](error_code ec, tcp::socket sock) {
    self->onAccept(self, ec, std::move(sock));
  });
  acceptArmed = true;
}

void Server::State::onAccept(const std::shared_ptr<State>& self, error_code ec, tcp::socket sock) {
  acceptArmed = false;
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    const int e = ec.value();
    const bool temporary = ec.category() == boost::system::system_category() &&
                           (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
                            e == ECONNABORTED || e == EINTR || e == EPROTO || e == EPERM);
    if (!temporary) {
      serveError = "accept: " + ec.message();
      error_code ignored;
      acceptor.close(ignored);
      return;
    }
    // Out of descriptors or memory: back off instead of spinning, as the load may pass.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    retryTimer.expires_after(backoff);
    retryTimer.async_wait([self](error_code tec) {
      self->acceptArmed = false;
      if (!tec) self->startAccept(self);
    });
    acceptArmed = true;
    return;
  }
  backoff = std::chrono::milliseconds(0);
  try {
    admit(std::move(sock));
  } catch (...) {
    LogLine("[QuelvorRemoteCore] Accepting a connection failed: " +
            exceptionText(std::current_exception()));
  }
  startAccept(self);
}

void Server::State::admit(tcp::socket sock) {
  const auto accepted = Clock::now();
  setCloseOnExec(sock.native_handle());
  error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  if (ec) return;  // already gone; the socket closes here
  const AddressGroup group = groupOfAddress(peer.address());
  Conn conn{sock.native_handle(), group.key, group.loopback, {ConnectionPhase::kWaiting, accepted}};

  std::uint64_t id = 0;
  bool admitted = false, waits = false;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    admitted = admitLocked(conn);
    if (admitted) {
      id = nextId++;
      managed.emplace(id, conn);
      ++running;
    } else if (waitingForRoom < opts.maxWaitingForRoom) {
      waits = true;
      ++waitingForRoom;
      ++running;
    }
  }
  if (!admitted && !waits) return refuseBusy(sock);
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);

  // Shared so that the socket is still ours, and closes only after it is unregistered, when
  // the thread cannot be started.
  auto s = std::make_shared<tcp::socket>(std::move(sock));
  try {
    // The thread holds no ownership: ~Server waits for `running` to reach zero, and the
    // decrement is the thread's last touch of the state.
    std::thread([st = this, id, waits, conn, accepted, s]() {
      std::optional<std::uint64_t> slot = id;
      if (waits) slot = st->waitForRoom(conn, accepted);
      if (slot) {
        st->runConnection(*slot, std::move(*s), accepted);
      } else {
        refuseBusy(*s);
      }
      std::lock_guard lk(st->mu);
      --st->running;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    if (!waits) forget(id);
    std::lock_guard lk(mu);
    if (waits) --waitingForRoom;
    --running;
    cv.notify_all();
  }
}

std::optional<std::uint64_t> Server::State::waitForRoom(Conn conn, Clock::time_point accepted) {
  const auto deadline = accepted + opts.waitForRoom;
  std::unique_lock lk(mu);
  std::optional<std::uint64_t> id;
  for (;;) {
    if (closed) break;
    if (admitLocked(conn)) {
      id = nextId++;
      managed.emplace(*id, conn);
      break;
    }
    if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      if (!closed && admitLocked(conn)) {
        id = nextId++;
        managed.emplace(*id, conn);
      }
      break;
    }
  }
  --waitingForRoom;
  return id;
}

std::optional<std::size_t> chooseConnectionToClose(const std::vector<ConnectionState>& conns) {
  std::optional<std::size_t> best;
  auto rank = [](ConnectionPhase p) { return p == ConnectionPhase::kIdle ? 0 : 1; };
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const auto& c = conns[i];
    if (c.phase == ConnectionPhase::kBusy) continue;
    if (!best) {
      best = i;
      continue;
    }
    const auto& b = conns[*best];
    if (rank(c.phase) < rank(b.phase) || (rank(c.phase) == rank(b.phase) && c.since < b.since)) {
      best = i;
    }
  }
  return best;
}

AddressGroup groupOfAddress(const asio::ip::address& in) {
  asio::ip::address a = in;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    if (a.to_v4() == asio::ip::address_v4::loopback()) return {"loopback", true};
    return {a.to_string(), false};
  }
  const auto v6 = a.to_v6();
  if (v6.is_loopback()) return {"loopback", true};
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return {asio::ip::address_v6(bytes).to_string() + "/64", false};
}

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->opts = options;
}

Server::~Server() {
  Close();
  {
    error_code ignored;
    state_->acceptor.close(ignored);
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->running == 0; });
}

Status Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  auto fail = [&prefix](const std::string& why) { return Status::Error(prefix + why); };
  std::string host, port;
  if (Status split = SplitHostPort(address, host, port); !split.ok()) {
    return fail(split.message());
  }
  std::int64_t portNum = -1;
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) portNum = std::stoll(port);
  if (port.empty()) portNum = 0;
  if (portNum < 0 || portNum > 65535) return fail("address " + port + ": invalid port");

  error_code ec;
  asio::ip::address addr;
  bool dualStack = false;
  if (host.empty()) {
    addr = asio::ip::address_v6::any();
    dualStack = true;
  } else {
    addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(state_->ioc);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) return fail("lookup " + host + ": no such host");
      addr = results.begin()->endpoint().address();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          addr = r.endpoint().address();
          break;
        }
      }
    }
  }
  tcp::endpoint ep(addr, static_cast<std::uint16_t>(portNum));
  auto& acc = state_->acceptor;
  auto sysText = [](const error_code& e) {
    std::string m = e.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
  };
  acc.open(ep.protocol(), ec);
  if (ec && dualStack) {  // no IPv6 on this host: all IPv4 addresses instead
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    dualStack = false;
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket: " + sysText(ec));
  setCloseOnExec(acc.native_handle());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return fail("bind: " + sysText(ec));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return fail("listen: " + sysText(ec));
  }
  return {};
}

std::uint16_t Server::LocalPort() const {
  error_code ec;
  const auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Server::Serve() {
  auto& st = *state_;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return {};
  }
  if (!st.acceptor.is_open()) return Status::Error("server is not listening");
  try {
    st.startAccept(state_);
  } catch (...) {
    return Status::Error("accept: " + exceptionText(std::current_exception()));
  }
  for (;;) {
    try {
      st.ioc.run();
      break;
    } catch (...) {
      // A handler on the loop failed (out of memory, say): keep accepting.
      LogLine("[QuelvorRemoteCore] Accept loop error: " + exceptionText(std::current_exception()));
    }
    try {
      if (!st.acceptArmed && st.acceptor.is_open()) st.startAccept(state_);
    } catch (...) {
      st.serveError = "accept: " + exceptionText(std::current_exception());
      break;
    }
  }
  std::lock_guard lk(st.mu);
  if (st.closed) return {};
  if (!st.serveError) return Status::Error("accept loop stopped");
  return Status::Error(*st.serveError);
}

void Server::Close() {
  auto& st = *state_;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return;
    st.closed = true;
    // shutdown() wakes a connection thread blocked in poll, read or write; the thread then
    // closes its own descriptor (it unregisters first, so this never hits a reused number).
    for (const auto& [id, c] : st.managed) ::shutdown(c.fd, SHUT_RDWR);
  }
  // A raw pointer: the handler runs only inside Serve, and a shared one would keep the state
  // alive from its own queue when Serve never runs.
  asio::post(st.ioc, [s = state_.get()] {
    error_code ignored;
    s->acceptor.close(ignored);
    s->retryTimer.cancel();
  });
}

}  // namespace qrc::http
