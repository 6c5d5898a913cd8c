#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/settings.h"
#include "http/http.h"

namespace qrc {

// Writes `value` as the JSON envelope of every JSON route: Content-Type and nosniff headers,
// the status, then compact JSON and one line feed.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);

// CORS for allowed origins plus the hardening headers on every answer past the guard's checks.
void applySafeCORS(http::ResponseWriter& w, const http::Request& r,
                   std::string_view serviceDomain = Settings().serviceDomain);

// Answers an OPTIONS request (204, CORS headers, no body) and returns true; false otherwise.
bool HandleCORSPreflight(http::ResponseWriter& w, const http::Request& r);

bool IsAllowedHostHeader(std::string_view host,
                         std::string_view serviceDomain = Settings().serviceDomain);
bool IsAllowedOrigin(std::string_view origin, std::string_view host,
                     std::string_view serviceDomain = Settings().serviceDomain);

// The host name of an http or https origin ("scheme://host[:port]", an optional "/" after
// it), lower case, without brackets: the whole host of the authority or nullopt.
std::optional<std::string> OriginHostName(std::string_view origin);

std::string clientIPFromRequest(const http::Request& r);
bool isLoopbackRemote(std::string_view addr);

// Remembers the status a handler wrote, for the guard's count of 401 answers.
class statusRecorder final : public http::ResponseWriter {
 public:
  explicit statusRecorder(http::ResponseWriter& inner) : inner_(inner) {}
  http::Fields& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override {
    status = code;
    inner_.WriteHeader(code);
  }
  void Write(std::string_view data) override { inner_.Write(data); }
  bool CanHijack() const override { return inner_.CanHijack(); }
  Result<http::HijackedConn> Hijack() override { return inner_.Hijack(); }

  int status = 200;

 private:
  http::ResponseWriter& inner_;
};

// The one gate in front of the router: Host, Origin and cross-site checks, a per-address rate
// limit, bans after repeated 401 answers, and the body cap.
class rcSecurityGuard {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr auto kRateWindow = std::chrono::seconds(10);
  static constexpr std::size_t kMaxRequestsPerWindow = 200;
  static constexpr auto kAuthFailWindow = std::chrono::seconds(60);
  static constexpr std::size_t kFailuresForBan = 15;
  static constexpr auto kBanLength = std::chrono::seconds(120);
  static constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

  struct Options {
    std::string serviceDomain = Settings().serviceDomain;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  rcSecurityGuard() : rcSecurityGuard(Options{}) {}
  explicit rcSecurityGuard(Options o) : opts_(std::move(o)) {}

  // The guarded handler around `next`; the guard must outlive it.
  http::Handler wrap(http::Handler next);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r, const http::Handler& next);

  // Addresses with any state, for tests and diagnostics.
  std::size_t TrackedAddresses() const;

 private:
  void sweepLocked(Clock::time_point now);

  Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Clock::time_point>> ipHits_;
  std::unordered_map<std::string, std::vector<Clock::time_point>> authFails_;
  std::unordered_map<std::string, Clock::time_point> bannedUntil_;
  Clock::time_point lastSweep_{};
};

}  // namespace qrc
