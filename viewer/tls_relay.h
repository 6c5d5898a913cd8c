#pragma once

// HTTPS/WSS for the viewer without touching its WebSocket code: a TLS connection to the agent
// (pinned by fingerprint, or checked against the system's roots) relayed to one end of a
// connected Unix socket pair whose other end the plain WebSocket client uses. No port is
// opened, so no other local process can get between the two.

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

  // The WebSocket's end of the pair, once; the caller owns it from then on.
  int TakeViewerSocket();

 private:
  TlsRelay() = default;
  void run();

  int agentFd_ = -1, localFd_ = -1, viewerFd_ = -1;
  std::unique_ptr<http::TlsChannel> tls_;
  std::thread up_, down_;
};

}  // namespace qrc
