#pragma once

// Test support: Ed25519 key pairs made at run time and tickets signed with them.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "peer/peer_ticket.h"

namespace qrc::testing {

class TestSigningKey {
 public:
  TestSigningKey();  // a fresh key pair
  std::string PublicHex() const;
  Ed25519PublicKey Public() const;
  std::string Sign(std::string_view message) const;  // 64 raw bytes

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// "qvpt1.<payload>.<signature>" over the JSON text of `payload`.
std::string MakeTicket(const TestSigningKey& key, const nlohmann::json& payload);
// The same with a payload part given as is (already base64url).
std::string SignPayloadPart(const TestSigningKey& key, const std::string& payloadPart);

// A payload that verifies against `fingerprint` at `now` with issuer `iss` and key id "test".
nlohmann::json GoodPayload(const std::string& fingerprint, std::int64_t now,
                           const std::string& iss = "quelvor.test");

}  // namespace qrc::testing
