#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/http.h"

namespace qrc {

using TokenDigest = std::array<std::uint8_t, 32>;

// Bearer tokens of local callers, kept only as SHA-256 digests. A failed check reloads the
// sources (at most every 2 s), so a token file written after start-up is accepted soon.
class TokenStore {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMinTokenBytes = 8;
  static constexpr auto kReloadInterval = std::chrono::seconds(2);

  struct Options {
    std::string extraToken;  // the command-line token, as given
    std::string userHome;    // the command-line home, as given
    std::string homesRoot = "/home";
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  TokenStore(std::string extraToken, std::string userHome)
      : TokenStore(Options{std::move(extraToken), std::move(userHome)}) {}
  explicit TokenStore(Options o) : opts_(std::move(o)) {}

  void Reload();
  std::size_t Count() const;
  std::string UacToken() const;
  bool Check(const http::Request& r);

 private:
  bool matches(const TokenDigest& d) const;

  const Options opts_;
  mutable std::shared_mutex mu_;
  std::vector<TokenDigest> tokenDigests_;
  std::string uacToken_;
  Clock::time_point lastReload_{};
};

// The token a request carries: the first non-empty of X-Vexa-Token, X-Kolta-Token, the query
// parameter "token" and a Bearer Authorization value, trimmed.
std::string tokenFromRequest(const http::Request& r);

TokenDigest sha256Digest(std::string_view data);

// Existing home directories, in order and without duplicates: userHome, $HOME, then the
// directories under homesRoot except shared and guest ones.
std::vector<std::string> discoverUserHomes(std::string_view userHome,
                                           const std::string& homesRoot = "/home");

// Lexical path cleaning: repeated separators, "." and resolvable ".." elements removed.
std::string cleanPath(std::string_view path);

}  // namespace qrc
