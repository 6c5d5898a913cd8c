#include "admission/credential_slots.h"

#include "admission/guard.h"
#include "admission/token_store.h"
#include "base/sha256.h"

namespace qrc {

struct CredentialSlots::Slot::Table {
  Limits limits;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::size_t> held;  // only credentials holding a slot
  std::size_t total = 0;
};

CredentialSlots::CredentialSlots(Limits limits) : table_(std::make_shared<Slot::Table>()) {
  table_->limits = limits;
}

CredentialSlots::Slot::Slot(std::shared_ptr<Table> table, std::string key)
    : table_(std::move(table)), key_(std::move(key)) {}

CredentialSlots::Slot& CredentialSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();  // the slot held so far is given back, not lost
    table_ = std::move(o.table_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void CredentialSlots::Slot::release() noexcept {
  if (!table_) return;  // moved from
  {
    std::lock_guard lk(table_->mu);
    --table_->total;
    if (auto it = table_->held.find(key_); it != table_->held.end() && --it->second == 0) {
      table_->held.erase(it);
    }
  }
  table_.reset();
}

std::optional<CredentialSlots::Slot> CredentialSlots::TryTake(const std::string& credential) {
  auto& t = *table_;
  std::lock_guard lk(t.mu);
  if (t.total >= t.limits.overall) return std::nullopt;
  auto it = t.held.find(credential);
  if (it != t.held.end() && it->second >= t.limits.perCredential) return std::nullopt;
  if (t.limits.perCredential == 0) return std::nullopt;
  ++t.held[credential];
  ++t.total;
  return Slot(table_, credential);
}

std::size_t CredentialSlots::InUse() const {
  std::lock_guard lk(table_->mu);
  return table_->total;
}

std::size_t CredentialSlots::InUse(const std::string& credential) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->held.find(credential);
  return it == table_->held.end() ? 0 : it->second;
}

std::string CredentialOf(const http::Request& r, const std::optional<PeerSessionGrant>& grant) {
  if (grant) return "ticket:" + grant->jti;
  const Sha256Digest d = Sha256Of(TokenFromRequest(r));
  return "token:" + std::string(d.begin(), d.end());
}

void RefuseTooMany(http::ResponseWriter& w) {
  w.Header().set("Retry-After", "5");
  WriteJSON(w, 429, {{"ok", false}, {"error", "rate_limited"}});
}

}  // namespace qrc
