#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/sha256.h"
#include "http/http.h"

namespace qrc {

using TokenDigest = Sha256Digest;

// Bearer tokens of local callers, kept only as SHA-256 digests. A failed check reloads the
// sources (at most every 2 s), so a token file written after start-up is accepted soon.
//
// A token file admits only when it belongs to the agent's own user: owned by the agent's
// effective uid or by root, writable by neither group nor others, reached without a link, a
// regular file of at most kMaxTokenFileBytes. Another user's file would otherwise let that
// user in with this user's rights. A root agent (its user is everyone's) reads token files
// only in the home that `-user-home` names, where the home's owner's files count too, and in
// root's own home: $HOME, else root's entry in the user database. A non-root agent
// searches every home (the option's, $HOME, those under /home) but takes only its own files.
// A file skipped for its owner or mode is said once in the log, never its content.
class TokenStore {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMinTokenBytes = 8;
  // A token file is written by the client application and holds one short token; a longer
  // one counts as none, so that a huge file costs nothing on every failed check.
  static constexpr std::size_t kMaxTokenFileBytes = 4096;
  static constexpr auto kReloadInterval = std::chrono::seconds(2);

  struct Options {
    std::string extraToken;  // the command-line token, as given
    std::string userHome;    // the command-line home, as given
    std::string homesRoot = "/home";
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The environment's token as taken at start-up (TakeTokenFromEnvironment): the process
    // environment no longer holds it, so reloads use this copy.
    std::string envToken;
    // Runs at the start of every reload (tests hold a reload open with it).
    std::function<void()> onReload;
    // Whose token files count: the agent's effective user (tests stand in for another one).
    uid_t agentUid = ::geteuid();
    // Where a skipped token file is said (once per file).
    std::function<void(const std::string&)> log = [](const std::string& line) { LogLine(line); };
  };

  explicit TokenStore(Options o) : opts_(std::move(o)) {}

  void Reload();
  std::size_t Count() const;
  std::string UacToken() const;
  // A failed check reloads when the list is older than kReloadInterval, unless a reload is
  // already running: then it answers from the list as it is instead of waiting or piling up.
  bool Check(const http::Request& r);

 private:
  struct TokenHome {
    std::string path;
    bool ownerCounts;  // the home's owner's files admit too (a root agent's -user-home)
  };
  std::vector<TokenHome> tokenHomes() const;
  void addFileToken(std::vector<TokenDigest>& list, const TokenHome& home);  // reloadMu_ held
  bool matches(const TokenDigest& d) const;
  bool stale() const;
  void reloadLocked();  // with reloadMu_ held

  const Options opts_;
  std::mutex reloadMu_;  // one reload at a time; never held by a check that would wait
  mutable std::shared_mutex mu_;
  std::vector<TokenDigest> tokenDigests_;
  std::string uacToken_;
  Clock::time_point lastReload_{};
  std::set<std::string> skipsSaid_;  // token files already said to be skipped; reloadMu_
};

// Reads the environment's local token and removes it from the process environment, so that
// no child process inherits it. Runs once, early in start-up, before any thread or child.
std::string TakeTokenFromEnvironment();

// The token a request carries: the first non-empty of X-Vexa-Token, X-Kolta-Token, the
// subprotocol credential (below), the query parameter "token" and a Bearer Authorization
// value, trimmed.
std::string TokenFromRequest(const http::Request& r);

// A credential carried as a WebSocket subprotocol, which keeps it out of the URL: a browser
// offers "quelvor.v1" (the one the agent picks and echoes) beside "quelvor.token.<base64url>"
// or "quelvor.ticket.<base64url>" (no padding). The decoded credential of that `kind`
// ("token" or "ticket"), or "" when none is offered or it does not decode.
std::string protocolCredential(const http::Request& r, std::string_view kind);

// Existing home directories, in order and without duplicates: userHome, $HOME, then the
// directories under homesRoot except shared and guest ones.
std::vector<std::string> DiscoverUserHomes(std::string_view userHome,
                                           const std::string& homesRoot = "/home");

// Lexical path cleaning: repeated separators, "." and resolvable ".." elements removed.
std::string CleanPath(std::string_view path);

}  // namespace qrc
