#pragma once

// Caps on what one credential holds open at once (sessions, KVM links): a slot per live
// connection, taken before the upgrade and given back when its handler ends.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/http.h"
#include "peer/grant.h"

namespace qrc {

class CredentialSlots {
 public:
  struct Limits {
    std::size_t perCredential = 0;
    std::size_t overall = 0;
  };
  explicit CredentialSlots(Limits limits);

  // Holds one slot until it goes. Movable; it keeps the table alive, so it may outlive it.
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { release(); }

   private:
    friend class CredentialSlots;
    struct Table;
    Slot(std::shared_ptr<Table> table, std::string key);
    void release() noexcept;
    std::shared_ptr<Table> table_;
    std::string key_;
  };

  // A slot for `credential`, or none when it or everyone together holds the most allowed.
  std::optional<Slot> TryTake(const std::string& credential);
  std::size_t InUse() const;
  std::size_t InUse(const std::string& credential) const;

 private:
  std::shared_ptr<Slot::Table> table_;
};

// Whom a slot is counted for: the peer ticket's id for a peer, else the digest of the local
// token the request carries (never the token itself).
std::string CredentialOf(const http::Request& r, const std::optional<PeerSessionGrant>& grant);

// The guard's refusal for too many: 429 "rate_limited" with Retry-After 5.
void RefuseTooMany(http::ResponseWriter& w);

}  // namespace qrc
