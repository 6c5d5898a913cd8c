/*
 * Verifies peer tickets of the form tag.payload.signature and turns the accepted ones into grants,
 * and holds the table of Ed25519 keys they are checked against. At start-up LoadTrustedKeys builds
 * a table and InstallTrustedKeys puts it in place; VerifyPeerTicket then reads it without a lock,
 * so installing must come before the first verification. The verifier goes from cheap format
 * checks through the signature to the claims, and returns at the first failure with its reason.
 */
#include "peer/peer_ticket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_fields.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "peer/ticket_hwfp_unix.h"

#ifndef QRC_BUILTIN_TRUSTED_KEYS
#error "QRC_BUILTIN_TRUSTED_KEYS must come from the build"
#endif

namespace qrc {

nlohmann::json ToJSON(const PeerSessionGrant& g) {
  return {{"is_peer", g.is_peer},
          {"valid", g.valid},
          {"reason", g.reason},
          {"mode", g.mode},
          {"jti", g.jti},
          {"caller_sub", g.caller_sub},
          {"caller_pc", g.caller_pc},
          {"caller_name", g.caller_name},
          {"perms", g.perms},
          {"can_view", g.can_view},
          {"can_input", g.can_input},
          {"can_extend", g.can_extend},
          {"can_files", g.can_files},
          {"can_uac", g.can_uac},
          {"exp", g.exp}};
}

// ---- trusted keys ----

void TrustedKeyTable::Set(const std::string& kid, const Ed25519PublicKey& key) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  // Copies of the table share the key object, which is freed with the last of them. The raw
  // pointer from Find is therefore good only while some table still holds the entry.
  keys_[kid] = std::shared_ptr<EVP_PKEY>(pk, EVP_PKEY_free);
}

EVP_PKEY* TrustedKeyTable::Find(const std::string& kid) const {
  auto it = keys_.find(kid);
  return it == keys_.end() ? nullptr : it->second.get();
}

std::optional<Ed25519PublicKey> DecodeEd25519PubHex(std::string_view text) {
  const std::string_view hex = TrimSpace(text);
  if (hex.size() != 64) return std::nullopt;
  Ed25519PublicKey key;
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[2 * i + k];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      // The high digit comes first: for "a7", v becomes 10, then 10 * 16 + 7 = 167.
      v = v * 16 + d;
    }
    key[i] = static_cast<std::uint8_t>(v);
  }
  return key;
}

bool AddTrustedKeys(TrustedKeyTable& table, std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = TrimSpace(list.substr(0, comma));
    // Without a comma the list becomes empty, which ends the loop after this entry.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Lets doubled and trailing commas pass, and also a list of blanks.
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    // Entries before the malformed one have already been stored, so the caller has to discard the
    // table on false.
    if (eq == std::string_view::npos) return false;
    const std::string kid(TrimSpace(entry.substr(0, eq)));
    const auto key = DecodeEd25519PubHex(entry.substr(eq + 1));
    if (kid.empty() || !key) return false;
    table.Set(kid, *key);
  }
  return true;
}

Result<TrustedKeyTable> LoadTrustedKeys() {
  const Status bad = Status::Error("invalid embedded Ed25519 public key");
  TrustedKeyTable table;
  if (!AddTrustedKeys(table, QRC_BUILTIN_TRUSTED_KEYS)) return bad;
  // Read after the built-in list, so an entry with the same id replaces the built-in key, and
  // other ids are added.
  if (const char* env = std::getenv("QUELVOR_TRUSTED_KEYS")) {
    if (!AddTrustedKeys(table, env)) return bad;
  }
  return table;
}

namespace {
TrustedKeyTable& installedKeys() {
  // Never destroyed, so the reference from trustedKeys() stays usable during process exit.
  static auto* table = new TrustedKeyTable();
  return *table;
}
}  // namespace

void InstallTrustedKeys(TrustedKeyTable table) {
  installedKeys() = std::move(table);
}
const TrustedKeyTable& trustedKeys() {
  return installedKeys();
}

// ---- verification ----

namespace {

// The length is given explicitly because the terminating zero byte is part of the signed message:
// 22 characters and the zero make 23. A view built from the bare literal would stop before it.
constexpr std::string_view kSignaturePrefix{"TAWDKMW-ZWNL-XXMYKJ-C3\0", 23};

struct Payload {
  std::int64_t v = 0;
  std::string kid, iss, aud, mode, sub, cp, cn, tacc, tpc, thw, jti;
  std::vector<std::string> perms;
  bool uac = false;
  std::int64_t iat = 0, exp = 0;
};

// Reads the listed keys with their JSON types; null counts as absent. False on any other type.
bool parsePayload(std::string_view text, Payload& p) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& o = *parsed;
  if (!jsonf::Int(o, "v", p.v) || !jsonf::Int(o, "iat", p.iat) || !jsonf::Int(o, "exp", p.exp)) {
    return false;
  }
  // Absent strings stay empty and are not an error here; the later checks reject those that
  // matter, such as an empty kid, iss or jti.
  for (auto [key, field] : {std::pair{"kid", &p.kid},
                            {"iss", &p.iss},
                            {"aud", &p.aud},
                            {"mode", &p.mode},
                            {"sub", &p.sub},
                            {"cp", &p.cp},
                            {"cn", &p.cn},
                            {"tacc", &p.tacc},
                            {"tpc", &p.tpc},
                            {"thw", &p.thw},
                            {"jti", &p.jti}}) {
    if (!jsonf::String(o, key, *field)) return false;
  }
  return jsonf::Bool(o, "uac", p.uac) && jsonf::Strings(o, "perms", p.perms);
}

bool ed25519Verify(EVP_PKEY* key, std::string_view message, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Both must be 64 characters; every character is compared whatever the first difference.
bool sameFingerprint(std::string_view a, std::string_view b) {
  const std::string x = AsciiLower(TrimSpace(a));
  const std::string y = AsciiLower(TrimSpace(b));
  if (x.size() != 64 || y.size() != 64) return false;
  return CRYPTO_memcmp(x.data(), y.data(), 64) == 0;
}

// Leaves every other field at its default, so a refused ticket yields valid == false, no
// permissions and no caller data.
PeerSessionGrant fail(const char* reason) {
  PeerSessionGrant g;
  g.reason = reason;
  return g;
}

}  // namespace

PeerSessionGrant VerifyPeerTicketWithParams(std::string_view ticketText,
                                            std::string_view localFingerprint,
                                            const TrustedKeyTable& keys,
                                            const PeerSessionRegistry* registry, std::int64_t now,
                                            std::string_view issuer) {
  const std::string_view ticket = TrimSpace(ticketText);
  if (ticket.empty()) return fail("missing_peer_ticket");
  if (ticket.size() > kMaxPeerTicketBytes) return fail("peer_ticket_too_large");

  const size_t dot1 = ticket.find('.');
  // If there is no first dot, npos is carried over, so the one test below covers both missing
  // dots.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : ticket.find('.', dot1 + 1);
  // Exactly two dots are accepted; a third one fails here rather than becoming part of the
  // signature.
  if (dot2 == std::string_view::npos || ticket.find('.', dot2 + 1) != std::string_view::npos) {
    return fail("invalid_peer_format");
  }
  const std::string_view tag = ticket.substr(0, dot1);
  const std::string_view payloadPart = ticket.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sigPart = ticket.substr(dot2 + 1);
  if (tag != kPeerTicketVersionTag || payloadPart.empty() || sigPart.empty()) {
    return fail("invalid_peer_format");
  }

  const auto sig = Base64Decode(sigPart, Base64Alphabet::kURL, false);
  // An Ed25519 signature is 64 bytes, so another length is refused before any key is looked up.
  if (!sig || sig->size() != 64) return fail("invalid_signature_encoding");
  const auto payloadJSON = Base64Decode(payloadPart, Base64Alphabet::kURL, false);
  if (!payloadJSON || payloadJSON->empty()) return fail("invalid_payload_encoding");
  Payload p;
  if (!parsePayload(*payloadJSON, p)) return fail("invalid_payload_json");

  // The payload is not yet authenticated at this point, and only its key id is used before the
  // signature has been checked.
  EVP_PKEY* key = keys.Find(p.kid);
  if (!key) return fail("unknown_key_id");
  // The payload part is shorter than the ticket, which was limited to 2048 bytes above, so 23 +
  // 2048 bytes hold the prefix and any payload. Moving or dropping that size check would let the
  // copy run past the buffer.
  char message[kSignaturePrefix.size() + kMaxPeerTicketBytes];
  kSignaturePrefix.copy(message, kSignaturePrefix.size());
  // The signature covers the base64 text as received, not the decoded JSON, so the key order and
  // spacing of the JSON need no canonical form.
  payloadPart.copy(message + kSignaturePrefix.size(), payloadPart.size());
  if (!ed25519Verify(key, {message, kSignaturePrefix.size() + payloadPart.size()}, *sig)) {
    return fail("bad_signature");
  }

  // An absent "v" was left at 0 and fails here too.
  if (p.v != 1) return fail("unsupported_version");
  if (p.iss != issuer || p.aud != kPeerTicketAudience) return fail("invalid_issuer_or_audience");
  const bool sameAccount = p.mode == "same_account";
  if (!sameAccount && p.mode != "guest_approved") return fail("invalid_mode");
  if (!sameAccount && p.uac) return fail("uac_forbidden_for_guest");
  if (TrimSpace(p.jti).empty() || TrimSpace(p.sub).empty()) return fail("missing_claims");
  const std::int64_t limit = sameAccount ? kSameAccountLifetime : kGuestLifetime;
  // With iat at least 1 and below exp, the subtraction cannot overflow. The limit itself is
  // allowed: a guest ticket may span 14400 seconds, but not 14401.
  if (p.iat < 1 || p.iat >= p.exp || p.exp - p.iat > limit) return fail("invalid_lifetime");
  if (!sameFingerprint(p.thw, localFingerprint)) return fail("target_hw_mismatch");
  // Tested before the time checks, so a ticket that is both revoked and expired reports
  // peer_revoked.
  if (registry && registry->IsRevoked(p.jti)) return fail("peer_revoked");
  // The allowance covers an issuer whose clock runs ahead: iat = now + 300 passes, now + 301 does
  // not. The expiry gets no such allowance, and the second named by exp is already too late.
  if (now < p.iat - kClockSkewAllowance) return fail("ticket_not_yet_valid");
  if (now >= p.exp) return fail("peer_ticket_expired");

  PeerSessionGrant g;
  g.valid = true;
  g.reason = "ok";
  g.mode = p.mode;
  g.jti = p.jti;
  g.caller_sub = p.sub;
  g.caller_pc = p.cp;
  g.caller_name = p.cn;
  g.can_view = true;
  // Viewing comes with every accepted ticket, whether or not its perms list it.
  g.perms = {"view"};
  for (const auto& raw : p.perms) {
    const std::string word = AsciiLower(TrimSpace(raw));
    // The flag doubles as the "already seen" mark. For "INPUT", " input ", "admin", the first sets
    // can_input and is stored as "input", the second is skipped as a repeat and the third because
    // it matches no flag.
    bool* flag = word == "files"    ? &g.can_files
                 : word == "input"  ? &g.can_input
                 : word == "extend" ? &g.can_extend
                                    : nullptr;
    if (!flag || *flag) continue;
    *flag = true;
    g.perms.push_back(word);
  }
  // Comes from its own claim and not from perms; a "uac" word in that list has no effect.
  g.can_uac = sameAccount && p.uac;
  g.exp = p.exp;
  return g;
}

PeerSessionGrant VerifyPeerTicket(std::string_view ticket) {
  return VerifyPeerTicketWithParams(ticket, LocalHardwareFingerprint(), trustedKeys(),
                                    &PeerRegistry());
}

}  // namespace qrc
