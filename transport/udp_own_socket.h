#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <span>

#include "base/unique_fd.h"
#include "base/worker.h"

namespace qrc {

// A UDP socket of one connection's own, on all IPv4 addresses with a port the system chooses,
// and the thread that receives on it: each datagram (cut to `maxDatagram` bytes) goes to the
// handler on that thread. Stop (or the destructor) ends the thread and closes the socket.
class OwnUDPSocket {
 public:
  using Handler = std::function<void(std::span<const std::uint8_t> datagram, const sockaddr_in& from)>;

  // Port 0 (Open failed): no socket, no thread.
  OwnUDPSocket(int bufferBytes, std::size_t maxDatagram);
  ~OwnUDPSocket();
  OwnUDPSocket(const OwnUDPSocket&) = delete;
  OwnUDPSocket& operator=(const OwnUDPSocket&) = delete;

  int Port() const { return port_; }
  // Starts receiving; once only.
  void Start(Handler handler);
  // One datagram, never waiting (a full send buffer drops it).
  void SendTo(std::span<const std::uint8_t> datagram, const sockaddr_in& to);
  void Stop();

 private:
  void receive(std::stop_token stop, const Handler& handler);

  UniqueFd fd_;
  int port_ = 0;
  const std::size_t maxDatagram_;
  Worker reader_;
};

}  // namespace qrc
