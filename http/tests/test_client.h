#pragma once

// Test helpers: a blocking loopback HTTP client over a real socket, and a ResponseWriter that
// records what a handler wrote, for in-process tests.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "http/http.h"

namespace qrc::testing {

namespace bhttp = boost::beast::http;
using Response = bhttp::response<bhttp::string_body>;

class RawClient {
 public:
  // `source` binds the client's end to that local address first (127.0.0.2, say, to stand
  // for another host).
  explicit RawClient(std::uint16_t port, const char* host = "127.0.0.1",
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const char* source = nullptr);
  void Send(std::string_view bytes);
  // Sends what the server takes; false when it stopped taking (closed or reset).
  bool TrySend(std::string_view bytes);
  // One response; nullopt when the connection ended or went quiet for the time-out first.
  std::optional<Response> Read(bool headRequest = false);
  // True when the server closed the connection (reads end of stream) within the time-out.
  bool ClosedByPeer();
  boost::asio::ip::tcp::socket& Socket() { return sock_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_{ioc_};
  boost::beast::flat_buffer buf_;
  std::chrono::milliseconds timeout_;
};

// "GET <target> HTTP/1.1" with Host 127.0.0.1 and the extra header lines given ("Name: v\r\n").
std::string Get(std::string_view target, std::string_view extraHeaders = "");

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Fields& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
  }
  http::Fields header;
  int status = 0;
  std::string body;
};

http::Request MakeRequest(std::string method, std::string target, std::string remoteAddr,
                          std::string host = "127.0.0.1:18770");

}  // namespace qrc::testing
