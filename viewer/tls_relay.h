#pragma once

// HTTPS/WSS for the viewer without touching its WebSocket code: a TLS connection to the agent
// (pinned by fingerprint, or checked against the system's roots) relayed to a loopback socket
// that the plain WebSocket client connects to. Only this process can reach it: it takes one
// connection, and only until the viewer's own connect.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/status.h"
#include "http/tls.h"

namespace qrc {

class TlsRelay {
 public:
  // Connects and shakes hands (10 s at most), or says why it could not.
  static Result<std::unique_ptr<TlsRelay>> Start(const std::string& host, std::uint16_t port,
                                                 const std::string& pin);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // The loopback port to connect the WebSocket to.
  std::uint16_t LocalPort() const { return localPort_; }

 private:
  TlsRelay() = default;
  void run();

  int agentFd_ = -1, listenFd_ = -1, localFd_ = -1;
  std::uint16_t localPort_ = 0;
  std::unique_ptr<http::TlsChannel> tls_;
  std::thread up_, down_;
};

}  // namespace qrc
