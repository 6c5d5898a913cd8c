#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/monitors.h"

namespace qrc {

// The elevation bridge: hands input to a helper on the secure desktop where one exists. This
// platform has none, so the token is always empty and Send never delivers.
class UACBridge {
 public:
  explicit UACBridge(std::string token) : token_(std::move(token)) {}
  // True when the message was delivered; false means "handle it yourself".
  bool Send(const nlohmann::json& message, const MonitorInfo& monitor) {
    std::lock_guard lk(mu_);
    if (token_.empty()) return false;
    (void)message;
    (void)monitor;
    return false;
  }

 private:
  std::mutex mu_;
  std::string token_;
};

}  // namespace qrc
