#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/http.h"

namespace qrc::http {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};
  std::size_t maxHeaderBytes = 1 << 20;
};

// HTTP/1.1 server: one thread per connection, so that handlers may block (on desktop tools,
// or for the whole life of a WebSocket session once they take the connection over). The
// acceptor runs on an Asio loop in the thread that calls Serve. Only the header read and the
// idle wait between requests have time-outs; bodies and writes have none.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes and waits for the connection threads the server still manages to finish.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port"; the error text names the address on failure.
  std::optional<std::string> Listen(const std::string& address);
  std::uint16_t LocalPort() const;

  // Accepts until Close (nullopt) or an accept failure that is not temporary (its text).
  std::optional<std::string> Serve();

  // Closes the listener and every connection still managed, without waiting for handlers.
  // Connections that were taken over are left alone. Safe from any thread, idempotent.
  void Close();

  struct State;  // defined and used in the implementation only

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qrc::http
