#include "peer/tests/ticket_signer.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/base64.h"
#include "base/json_write.h"

namespace qrc::testing {

TestSigningKey::TestSigningKey() {
  EVP_PKEY* pk = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pk) != 1) {
    throw std::runtime_error("ed25519 keygen failed");
  }
  EVP_PKEY_CTX_free(ctx);
  key_.reset(pk, EVP_PKEY_free);
}

Ed25519PublicKey TestSigningKey::Public() const {
  Ed25519PublicKey out;
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len);
  return out;
}

std::string TestSigningKey::PublicHex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : Public()) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

std::string TestSigningKey::Sign(std::string_view message) const {
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string SignPayloadPart(const TestSigningKey& key, const std::string& payloadPart) {
  const std::string message = std::string("TAWDKMW-ZWNL-XXMYKJ-C3", 22) + '\0' + payloadPart;
  return "qvpt1." + payloadPart + "." +
         Base64Encode(key.Sign(message), Base64Alphabet::kURL, false);
}

std::string MakeTicket(const TestSigningKey& key, const nlohmann::json& payload) {
  return SignPayloadPart(key, Base64Encode(*EncodeJSON(payload), Base64Alphabet::kURL, false));
}

nlohmann::json GoodPayload(const std::string& fingerprint, std::int64_t now,
                           const std::string& iss) {
  return {{"v", 1},
          {"kid", "test"},
          {"iss", iss},
          {"aud", "quelvor-peer-session"},
          {"mode", "same_account"},
          {"sub", "user-42"},
          {"cp", "laptop"},
          {"cn", "Alice"},
          {"tacc", "acc-1"},
          {"tpc", "desktop"},
          {"thw", fingerprint},
          {"perms", nlohmann::json::array({"input"})},
          {"uac", false},
          {"iat", now - 60},
          {"exp", now + 3600},
          {"jti", "ticket-1"}};
}

}  // namespace qrc::testing
