#include "service/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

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
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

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

// A blocking socket as a Beast sync stream whose reads give up at a deadline.
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineStream(tcp::socket& s) : s_(s) {}
  executor_type get_executor() { return s_.get_executor(); }

  void ExpireAt(Clock::time_point t) { deadline_ = t; }
  void ExpireNever() { deadline_.reset(); }

  // True once data or end of stream can be read; false when the deadline passes first.
  bool WaitReadable() {
    for (;;) {
      int timeoutMs = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) return false;
        timeoutMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      pollfd p{s_.native_handle(), POLLIN, 0};
      const int n = ::poll(&p, 1, timeoutMs);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // let the read report the error
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, error_code& ec) {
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
    return s_.write_some(b, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    return s_.write_some(b);
  }

 private:
  tcp::socket& s_;
  std::optional<Clock::time_point> deadline_;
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

void writeRaw(tcp::socket& s, std::string_view text) {
  error_code ec;
  asio::write(s, asio::buffer(text.data(), text.size()), ec);
}

void writePlainAndClose(tcp::socket& s, int status, std::string_view reason) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(reason);
  writeRaw(s, msg);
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

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::uint64_t, int> managed;  // connection id -> socket descriptor
  std::uint64_t nextId = 0;
  std::size_t running = 0;  // connection threads alive
  bool closed = false;
  std::optional<std::string> serveError;

  void startAccept(const std::shared_ptr<State>& self);
  void onAccept(const std::shared_ptr<State>& self, error_code ec, tcp::socket sock);
  void runConnection(std::uint64_t id, tcp::socket sock, Clock::time_point accepted);
  void forget(std::uint64_t id) {
    std::lock_guard lk(mu);
    managed.erase(id);
  }
};

namespace {

class ConnBody final : public BodySource {
 public:
  ConnBody(DeadlineStream& stream, beast::flat_buffer& buf,
           bhttp::request_parser<bhttp::string_body>& parser, tcp::socket& sock, bool expect100)
      : stream_(stream), buf_(buf), parser_(parser), sock_(sock), expect100_(expect100) {}

  void LimitBody(std::uint64_t limit) override {
    if (!started_) parser_.body_limit(limit);
  }

  bool ReadBody(std::string& out) override {
    if (!started_) {
      started_ = true;
      if (expect100_ && !parser_.is_done()) writeRaw(sock_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!failed_ && !parser_.is_done()) {
      error_code ec;
      bhttp::read(stream_, buf_, parser_, ec);
      if (ec) failed_ = true;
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
    started_ = true;
    parser_.body_limit(kMaxDrainBytes);
    error_code ec;
    bhttp::read(stream_, buf_, parser_, ec);
    parser_.get().body().clear();
    return !ec;
  }

 private:
  DeadlineStream& stream_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::string_body>& parser_;
  tcp::socket& sock_;
  bool expect100_;
  bool started_ = false;
  bool failed_ = false;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Server::State& st, std::uint64_t id, tcp::socket& sock, beast::flat_buffer& buf)
      : st_(st), id_(id), sock_(sock), buf_(buf) {}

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
  std::optional<HijackedConn> Hijack(std::string& error) override {
    if (hijacked_) {
      error = "connection already taken over";
      return std::nullopt;
    }
    st_.forget(id_);
    hijacked_ = true;
    HijackedConn conn{std::move(sock_), beast::buffers_to_string(buf_.data())};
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
  Fields header_;
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

}  // namespace

void Server::State::runConnection(std::uint64_t id, tcp::socket sock, Clock::time_point accepted) {
  DeadlineStream stream(sock);
  beast::flat_buffer buf;
  const std::string remote = formatRemote(sock);
  bool first = true;
  for (;;) {
    if (!first && buf.size() == 0) {
      stream.ExpireAt(Clock::now() + opts.idleTimeout);
      if (!stream.WaitReadable()) break;
    }
    stream.ExpireAt((first ? accepted : Clock::now()) + opts.readHeaderTimeout);
    first = false;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(boost::none);  // routes set their own limit before reading
    error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writePlainAndClose(sock, 431, "Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        writePlainAndClose(sock, 400, "Bad Request");
      }
      break;
    }
    stream.ExpireNever();

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!ParseTarget(req.target, req)) {
      writePlainAndClose(sock, 400, "Bad Request");
      break;
    }
    req.keepAlive = msg.keep_alive();
    req.remoteAddr = remote;
    if (parser.content_length()) req.contentLength = *parser.content_length();
    const bool expect100 =
        msg.version() >= 11 && EqualFoldAscii(TrimSpace(msg[bhttp::field::expect]), "100-continue");
    req.header = std::move(static_cast<Fields&>(msg));
    if (req.host.empty()) req.host = std::string(req.Header("Host"));

    ConnBody body(stream, buf, parser, sock, expect100);
    req.SetBodySource(&body);
    ConnWriter w(*this, id, sock, buf);
    handler(w, req);
    if (w.hijacked()) return;

    bool keepAlive = req.keepAlive && body.Finish();
    if (!w.Send(stream, req.method == "HEAD", keepAlive) || !keepAlive) break;
  }
  forget(id);
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

void Server::State::startAccept(const std::shared_ptr<State>& self) {
  acceptor.async_accept(socketContext(), [self](error_code ec, tcp::socket sock) {
    self->onAccept(self, ec, std::move(sock));
  });
}

void Server::State::onAccept(const std::shared_ptr<State>& self, error_code ec, tcp::socket sock) {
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
      if (!tec) self->startAccept(self);
    });
    return;
  }
  backoff = std::chrono::milliseconds(0);
  const auto accepted = Clock::now();
  setCloseOnExec(sock.native_handle());
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);

  std::uint64_t id;
  {
    std::lock_guard lk(mu);
    if (closed) return;  // the socket closes on scope exit
    id = nextId++;
    managed[id] = sock.native_handle();
    ++running;
  }
  try {
    // The thread holds no ownership: ~Server waits for `running` to reach zero, and the
    // decrement is the thread's last touch of the state.
    std::thread([st = this, id, accepted, s = std::make_unique<tcp::socket>(std::move(sock))]() {
      st->runConnection(id, std::move(*s), accepted);
      std::lock_guard lk(st->mu);
      --st->running;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lk(mu);
    managed.erase(id);
    --running;
  }
  startAccept(self);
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

std::optional<std::string> Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host, port, err;
  if (!SplitHostPort(address, host, port, err)) return prefix + err;
  std::int64_t portNum = -1;
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) portNum = std::stoll(port);
  if (port.empty()) portNum = 0;
  if (portNum < 0 || portNum > 65535) return prefix + "address " + port + ": invalid port";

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
      if (ec || results.empty()) return prefix + "lookup " + host + ": no such host";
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
  if (ec) return prefix + "socket: " + sysText(ec);
  setCloseOnExec(acc.native_handle());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return prefix + "bind: " + sysText(ec);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return prefix + "listen: " + sysText(ec);
  }
  return std::nullopt;
}

std::uint16_t Server::LocalPort() const {
  error_code ec;
  const auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::optional<std::string> Server::Serve() {
  auto& st = *state_;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return std::nullopt;
  }
  if (!st.acceptor.is_open()) return std::string("server is not listening");
  st.startAccept(state_);
  st.ioc.run();
  std::lock_guard lk(st.mu);
  if (st.closed) return std::nullopt;
  return st.serveError;
}

void Server::Close() {
  auto& st = *state_;
  {
    std::lock_guard lk(st.mu);
    if (st.closed) return;
    st.closed = true;
    // shutdown() wakes a connection thread blocked in poll, read or write; the thread then
    // closes its own descriptor (it unregisters first, so this never hits a reused number).
    for (const auto& [id, fd] : st.managed) ::shutdown(fd, SHUT_RDWR);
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
