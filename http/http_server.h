#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"

namespace qrc::http {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};
  std::size_t maxHeaderBytes = 1 << 20;
  // The whole body of one request, counted from the first read of it (the handler's, or the
  // drain after the handler): a 1 MiB body still passes at about 35 KB/s.
  std::chrono::milliseconds bodyReadTimeout{30000};
  // The whole of one answer (and of a 100 Continue): a client that stops reading is dropped.
  std::chrono::milliseconds writeTimeout{10000};
  // Connections served at once. When a pool is full, a new connection makes room: the one
  // idle longest between requests is closed, else the one that has waited longest for its
  // request (header or body not yet in); only when every slot is inside a handler does the
  // newcomer get 503 and is closed. So neither idle keep-alive clients nor slow senders can
  // hold a pool, and no thread or descriptor beyond the caps is spent on them. Loopback
  // (127.0.0.1 and ::1, as the guard counts it) has a pool of its own, so local callers still
  // get through while remote ones fill theirs, and the other way round; together the pools
  // stay well under the usual limit of 1024 descriptors, leaving room for sessions and their
  // child processes. A connection taken over by a handler (WebSocket) leaves these counts:
  // only admitted callers get that far, and sessions have limits of their own.
  std::size_t maxLoopbackConnections = 256;
  std::size_t maxRemoteConnections = 256;  // all other addresses together
  // One remote IPv4 address or IPv6 /64: browsers open about six per host, so this leaves
  // room for several devices behind one NAT while one host holds at most an eighth of the pool.
  std::size_t maxConnectionsPerAddress = 32;
  // A newcomer that finds every slot of its pool inside a handler waits this long for one to
  // come free (handlers are mostly short) before it gets 503; at most this many wait at once.
  std::chrono::milliseconds waitForRoom{500};
  std::size_t maxWaitingForRoom = 32;
  // TLS on the same port: with a context and kAuto or kRequire, a connection whose first byte
  // opens a TLS handshake is served over TLS (the handshake counts against the header
  // deadline of its first request); kRequire answers a plain request from another host with
  // 403 and closes. Without a context every connection is plain.
  TlsMode tlsMode = TlsMode::kOff;
  std::shared_ptr<TlsServerContext> tls;
};

// The group a client address is counted in for the connection caps: "loopback" for 127.0.0.1
// and ::1 (also IPv4-mapped), an IPv4 address by itself, an IPv6 address by its /64 prefix
// (what one subscriber usually holds).
struct AddressGroup {
  std::string key;
  bool loopback = false;
};
AddressGroup groupOfAddress(const boost::asio::ip::address& addr);

// Where a managed connection stands, for the choice of which one makes room in a full pool.
enum class ConnectionPhase {
  kWaiting,  // for its request: header or body not complete (since the request began)
  kIdle,     // between requests of a keep-alive connection (since the last answer)
  kBusy,     // inside a handler, or writing its answer: never closed to make room
};
struct ConnectionState {
  ConnectionPhase phase = ConnectionPhase::kWaiting;
  std::chrono::steady_clock::time_point since;
};
// The connection to close to make room: the one idle longest, else the one waiting longest
// for its request; none when all are busy.
std::optional<std::size_t> chooseConnectionToClose(const std::vector<ConnectionState>& conns);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes and waits for the connection threads the server still manages to finish.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port"; the error text names the address on failure.
  Status Listen(const std::string& address);
  std::uint16_t LocalPort() const;

  // Accepts until Close (ok) or an accept failure that is not temporary.
  Status Serve();

  // Closes the listener and every connection still managed, without waiting for handlers.
  // Connections that were taken over are left alone. Safe from any thread, idempotent.
  void Close();

  struct State;  // defined and used in the implementation only

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qrc::http
