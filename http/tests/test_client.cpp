#include "http/tests/test_client.h"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace qrc::testing {
namespace {

// The socket as a sync read stream whose reads give up after `timeout` of silence. A receive
// time-out on the socket would not do: after it, Asio's blocking read waits again unbounded.
struct TimedReader {
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  boost::asio::ip::tcp::socket& s;
  std::chrono::milliseconds timeout;

  executor_type get_executor() { return s.get_executor(); }
  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 0) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    return s.read_some(b, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    const std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace

RawClient::RawClient(std::uint16_t port, const char* host, std::chrono::milliseconds timeout,
                     const char* source)
    : timeout_(timeout) {
  const auto addr = boost::asio::ip::make_address(host);
  if (source) {
    sock_.open(addr.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
    sock_.bind({boost::asio::ip::make_address(source), 0});
  }
  sock_.connect({addr, port});
}

void RawClient::Send(std::string_view bytes) {
  boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size()));
}

bool RawClient::TrySend(std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

std::optional<Response> RawClient::Read(bool headRequest) {
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(64 << 20);
  p.skip(headRequest);
  boost::system::error_code ec;
  TimedReader in{sock_, timeout_};
  bhttp::read(in, buf_, p, ec);
  if (ec) return std::nullopt;
  return p.release();
}

bool RawClient::ClosedByPeer() {
  if (buf_.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  TimedReader in{sock_, timeout_};
  const size_t n = in.read_some(boost::asio::buffer(&c, 1), ec);
  return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
}

std::string Get(std::string_view target, std::string_view extraHeaders) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extraHeaders) + "\r\n";
}

http::Request MakeRequest(std::string method, std::string target, std::string remoteAddr,
                          std::string host) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  http::ParseTarget(r.target, r);
  r.remoteAddr = std::move(remoteAddr);
  r.host = std::move(host);
  return r;
}

}  // namespace qrc::testing
