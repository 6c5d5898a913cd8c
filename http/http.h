#pragma once

// The request/response model every route sees: a handler gets a ResponseWriter and a Request,
// may read the body on demand, and may take the connection over (WebSocket upgrades).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/status.h"
#include "http/tls.h"

namespace qrc::http {

using Fields = boost::beast::http::fields;
using tcp = boost::asio::ip::tcp;

// Where a request's body comes from; the server reads it from the connection only when a
// handler asks for it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Caps the bytes that reading may deliver; past it, reading fails. Only before reading.
  virtual void LimitBody(std::uint64_t limit) = 0;
  // Reads the whole body into `out`; false when reading failed (limit, malformed, peer gone),
  // with whatever arrived before the failure in `out`.
  virtual bool ReadBody(std::string& out) = 0;
};

class Request {
 public:
  Request() = default;

  std::string method;      // as sent, e.g. "GET"
  std::string target;      // request target as sent, e.g. "/api/x?token=..."
  std::string path;        // percent-decoded path of the target
  std::string rawQuery;    // the part after "?", undecoded
  std::string host;        // the Host value (or the authority of an absolute target)
  std::string remoteAddr;  // "ip:port", "[v6]:port"
  bool secure = false;     // arrived over TLS
  Fields header;
  std::optional<std::uint64_t> contentLength;  // declared length; nullopt if none/chunked
  bool keepAlive = true;

  // First value of a header, or "".
  std::string_view Header(std::string_view name) const;
  // First value of a query parameter after decoding, or "".
  std::string QueryValue(std::string_view name) const;

  void SetBodySource(BodySource* src) { body_ = src; }
  void LimitBody(std::uint64_t limit) {
    if (body_) body_->LimitBody(limit);
  }
  bool ReadBody(std::string& out) {
    out.clear();
    return body_ ? body_->ReadBody(out) : true;
  }

 private:
  BodySource* body_ = nullptr;
};

// A connection handed over by the server: the socket and the bytes already read past the
// request head (decrypted, over TLS), which belong to the new protocol; over TLS also the
// channel, which every later byte goes through (it does not own the socket).
struct HijackedConn {
  tcp::socket socket;
  std::string buffered;
  std::unique_ptr<TlsChannel> tls;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& Header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; sends status 200 first if no status was written.
  virtual void Write(std::string_view data) = 0;
  // Whether Hijack can work on this writer at all.
  virtual bool CanHijack() const { return false; }
  // Takes the connection over; after success the server writes nothing more on it.
  virtual Result<HijackedConn> Hijack() { return Status::Error("hijack unsupported"); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Exact-path routing: "/a" does not match "/a/"; everything unmatched gets a plain 404.
class Router {
 public:
  void Handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
};

// The plain-text error answer: text/plain, nosniff, the message and a line end.
void Error(ResponseWriter& w, std::string_view message, int status);
void notFound(ResponseWriter& w);

// Splits "host:port" / "[v6]:port"; fails on a malformed address, saying why.
Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Decodes %XX escapes (and "+" as space when `plusIsSpace`); false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace);

// Parses a request target into path and raw query; false when it cannot be a request URI.
bool ParseTarget(std::string_view target, Request& r);

}  // namespace qrc::http
