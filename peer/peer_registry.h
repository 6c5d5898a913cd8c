#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "peer/grant.h"

namespace qrc {

// One live remote session admitted by a peer ticket. Field names are the JSON keys.
struct ActivePeerInfo {
  std::string jti;
  std::string mode;
  std::string caller_sub;
  std::string caller_pc;
  std::string caller_name;
  std::vector<std::string> perms;
  bool can_input = false;
  bool can_extend = false;
  bool can_uac = false;
  std::string remote_addr;
  int monitor = 0;
  std::int64_t connected_at = 0;
  std::int64_t exp = 0;
};

nlohmann::json ToJSON(const ActivePeerInfo& p);
nlohmann::json ToJSON(const std::vector<ActivePeerInfo>& list);  // always an array

// Live peer sessions and revoked ticket ids, so that the owner can see and end them.
class PeerSessionRegistry {
 public:
  using UnixClock = std::function<std::int64_t()>;
  // A revoked id is remembered as long as the longest ticket can live.
  static constexpr std::int64_t kRevocationRetention = 43200;

  PeerSessionRegistry();
  explicit PeerSessionRegistry(UnixClock now) : now_(std::move(now)) {}

  std::uint64_t Register(std::string remoteAddr, int monitor, std::function<void()> cancel,
                         const PeerSessionGrant& grant);
  void UpdateMonitor(std::uint64_t id, int monitor);
  void Unregister(std::uint64_t id);
  std::vector<ActivePeerInfo> ListActive() const;
  bool IsRevoked(std::string_view jti) const;
  // Ends the sessions of `jti` ("*": every session) and refuses the id from now on; returns
  // how many sessions were told to end. Their cancel operations run after the lock is released.
  int Revoke(std::string_view jti);

 private:
  struct Entry {
    ActivePeerInfo info;
    std::function<void()> cancel;
  };

  UnixClock now_;
  std::atomic<std::uint64_t> nextID_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, Entry> active_;
  std::unordered_map<std::string, std::int64_t> revoked_;
};

// The process-wide registry.
PeerSessionRegistry& PeerRegistry();

std::int64_t UnixNow();

}  // namespace qrc
