#pragma once

// A Server for tests: on 127.0.0.1 at a port of the system's choosing, serving on a thread of
// its own until Stop.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>

#include "base/status.h"
#include "http/http_server.h"

namespace qrc::testing {

class ServingServer {
 public:
  ServingServer() = default;
  ServingServer(const ServingServer&) = delete;
  ServingServer& operator=(const ServingServer&) = delete;
  ~ServingServer() { Stop(); }

  // Listens and serves (a failure to listen fails the test).
  void Start(http::Handler handler, http::ServerOptions opts = {}) {
    server_ = std::make_unique<http::Server>(std::move(handler), std::move(opts));
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->LocalPort();
    result_ = Status::Error("not run");
    serving_ = std::thread([this] { result_ = server_->Serve(); });
  }

  // Closes the server, waits for its Serve, which must have ended without an error, and lets
  // it go (which waits for its connection threads). Nothing when it is not running.
  void Stop() {
    if (!server_) return;
    server_->Close();
    if (serving_.joinable()) {
      serving_.join();
      EXPECT_TRUE(result_.ok()) << result_.message();
    }
    server_.reset();
  }

  // Closes the server only (Stop still waits for it).
  void Close() { server_->Close(); }
  std::uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  Status result_ = Status::Error("not run");
  std::uint16_t port_ = 0;
};

}  // namespace qrc::testing
