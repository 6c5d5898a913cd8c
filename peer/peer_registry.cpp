/*
 * Keeps the live peer sessions and the revoked ticket ids behind one shared mutex. Register hands
 * out an id that the session later passes to UpdateMonitor and Unregister. Revoke marks ticket ids
 * as refused and calls the cancel operations of matching sessions, but leaves their entries in
 * place until Unregister removes them. IsRevoked is what ticket verification asks, and both sides
 * read time from the same injected clock.
 */
#include "peer/peer_registry.h"

#include <chrono>
#include <mutex>

#include "base/strings.h"

namespace qrc {

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json ToJSON(const ActivePeerInfo& p) {
  return {{"jti", p.jti},
          {"mode", p.mode},
          {"caller_sub", p.caller_sub},
          {"caller_pc", p.caller_pc},
          {"caller_name", p.caller_name},
          {"perms", p.perms},
          {"can_input", p.can_input},
          {"can_extend", p.can_extend},
          {"can_uac", p.can_uac},
          {"remote_addr", p.remote_addr},
          {"monitor", p.monitor},
          {"connected_at", p.connected_at},
          {"exp", p.exp}};
}

nlohmann::json ToJSON(const std::vector<ActivePeerInfo>& list) {
  auto out = nlohmann::json::array();
  for (const auto& p : list) out.push_back(ToJSON(p));
  return out;
}

PeerSessionRegistry::PeerSessionRegistry() : now_(UnixNow) {}

std::uint64_t PeerSessionRegistry::Register(std::string remoteAddr, int monitor,
                                            std::function<void()> cancel,
                                            const PeerSessionGrant& g) {
  // Ids start at 1, which leaves 0 free to mean "no session"; UpdateMonitor and Unregister ignore
  // it.
  const std::uint64_t id = nextID_.fetch_add(1) + 1;
  // Built before the lock is taken, so the clock callback does not run under it.
  Entry e{
      ActivePeerInfo{g.jti, g.mode, g.caller_sub, g.caller_pc, g.caller_name, g.perms, g.can_input,
                     g.can_extend, g.can_uac, std::move(remoteAddr), monitor, now_(), g.exp},
      std::move(cancel)};
  std::unique_lock lk(mu_);
  active_.emplace(id, std::move(e));
  return id;
}

void PeerSessionRegistry::UpdateMonitor(std::uint64_t id, int monitor) {
  if (id == 0) return;
  std::unique_lock lk(mu_);
  if (auto it = active_.find(id); it != active_.end()) it->second.info.monitor = monitor;
}

void PeerSessionRegistry::Unregister(std::uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed after the lock: it may own anything
  std::unique_lock lk(mu_);
  if (auto it = active_.find(id); it != active_.end()) {
    dropped = std::move(it->second.cancel);
    active_.erase(it);
  }
  lk.unlock();
}

std::vector<ActivePeerInfo> PeerSessionRegistry::ListActive() const {
  std::shared_lock lk(mu_);
  std::vector<ActivePeerInfo> out;
  out.reserve(active_.size());
  for (const auto& [id, e] : active_) out.push_back(e.info);
  return out;
}

bool PeerSessionRegistry::IsRevoked(std::string_view jti) const {
  const std::string_view id = TrimSpace(jti);
  if (id.empty()) return false;
  const std::int64_t now = now_();
  std::shared_lock lk(mu_);
  auto it = revoked_.find(std::string(id));
  // An entry past its end may still be in the map, as a shared lock does not allow erasing it
  // here; the time comparison makes it count as absent.
  return it != revoked_.end() && now < it->second;
}

int PeerSessionRegistry::Revoke(std::string_view jtiArg) {
  const std::string jti(TrimSpace(jtiArg));
  const std::int64_t now = now_();
  const std::int64_t until = now + kRevocationRetention;
  std::vector<std::function<void()>> cancels;
  {
    std::unique_lock lk(mu_);
    // The only place where ended revocations are dropped.
    std::erase_if(revoked_, [now](const auto& e) { return e.second > 0 && e.second <= now; });
    // "*" is a wildcard and is not stored as an id; a blank argument stores nothing either.
    if (!jti.empty() && jti != "*") revoked_[jti] = until;
    for (const auto& [id, e] : active_) {
      if (jti != "*" && e.info.jti != jti) continue;
      // With "*", this is what refuses the tickets of the live sessions afterwards.
      if (!e.info.jti.empty()) revoked_[e.info.jti] = until;
      // Copied, not moved: the entry stays listed until its session unregisters.
      if (e.cancel) cancels.push_back(e.cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
  return static_cast<int>(cancels.size());
}

PeerSessionRegistry& PeerRegistry() {
  static auto* registry = new PeerSessionRegistry();  // lives until exit, as sessions may
  return *registry;
}

}  // namespace qrc
