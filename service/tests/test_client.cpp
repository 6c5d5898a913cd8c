#include "service/tests/test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace qrc::testing {

RawClient::RawClient(std::uint16_t port, const char* host, std::chrono::milliseconds timeout) {
  sock_.connect({boost::asio::ip::make_address(host), port});
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawClient::Send(std::string_view bytes) {
  boost::asio::write(sock_, boost::asio::buffer(bytes.data(), bytes.size()));
}

std::optional<Response> RawClient::Read(bool headRequest) {
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(64 << 20);
  p.skip(headRequest);
  boost::system::error_code ec;
  bhttp::read(sock_, buf_, p, ec);
  if (ec) return std::nullopt;
  return p.release();
}

bool RawClient::ClosedByPeer() {
  if (buf_.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  const size_t n = sock_.read_some(boost::asio::buffer(&c, 1), ec);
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
