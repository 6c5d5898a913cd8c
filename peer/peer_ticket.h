#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/status.h"
#include "peer/grant.h"
#include "peer/peer_registry.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qrc {

inline constexpr std::string_view kPeerTicketVersionTag = "qvpt1";
inline constexpr std::string_view kPeerTicketAudience = "quelvor-peer-session";
inline constexpr std::size_t kMaxPeerTicketBytes = 2048;
inline constexpr std::int64_t kSameAccountLifetime = 43200;
inline constexpr std::int64_t kGuestLifetime = 14400;
inline constexpr std::int64_t kClockSkewAllowance = 300;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// Key id -> Ed25519 public key. Filled at start-up, read without a lock afterwards.
class TrustedKeyTable {
 public:
  void Set(const std::string& kid, const Ed25519PublicKey& key);
  // The ready-to-verify key, or null.
  EVP_PKEY* Find(const std::string& kid) const;
  std::size_t Size() const { return keys_.size(); }

 private:
  std::map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
};

std::optional<Ed25519PublicKey> DecodeEd25519PubHex(std::string_view text);

// Adds "kid=<64 hex>" entries separated by commas, replacing entries of the same id; false
// (with the table partly filled) when an entry is malformed or its key is not 32 bytes.
bool AddTrustedKeys(TrustedKeyTable& table, std::string_view list);

// The built-in table from the build, then QUELVOR_TRUSTED_KEYS; fails on a bad key ("invalid
// embedded Ed25519 public key"), which stops the agent's start.
Result<TrustedKeyTable> LoadTrustedKeys();
void InstallTrustedKeys(TrustedKeyTable table);  // once, at start-up
const TrustedKeyTable& trustedKeys();

// Checks a ticket offline; the first failing check names the reason. `registry` may be null,
// in which case revocations are not consulted.
PeerSessionGrant VerifyPeerTicketWithParams(std::string_view ticket,
                                            std::string_view localFingerprint,
                                            const TrustedKeyTable& keys,
                                            const PeerSessionRegistry* registry,
                                            std::int64_t nowUnix = UnixNow(),
                                            std::string_view issuer = Settings().serviceDomain);

// With this machine's fingerprint, the trusted keys and the process-wide registry.
PeerSessionGrant VerifyPeerTicket(std::string_view ticket);

}  // namespace qrc
