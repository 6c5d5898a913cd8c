#include "admission/authenticate.h"

#include "base/strings.h"

namespace qrc {

std::string ExtractPeerTicketFromRequest(const http::Request& r) {
  if (auto v = TrimSpace(r.Header("X-Vexa-Peer-Ticket")); !v.empty()) return std::string(v);
  if (auto v = protocolCredential(r, "ticket"); !v.empty()) return v;
  const std::string q = r.QueryValue("peer_ticket");
  if (auto v = TrimSpace(q); !v.empty()) return std::string(v);
  auto looksLikeTicket = [](std::string_view v) {
    return v.size() >= 6 && v.substr(0, 6) == "qvpt1.";
  };
  if (auto v = TrimSpace(r.Header("X-Vexa-Token")); looksLikeTicket(v)) return std::string(v);
  const std::string token = r.QueryValue("token");
  if (auto v = TrimSpace(token); looksLikeTicket(v)) return std::string(v);
  const std::string_view auth = r.Header("Authorization");
  if (StartsWithFoldAscii(auth, "bearer ")) {
    if (auto v = TrimSpace(auth.substr(7)); looksLikeTicket(v)) return std::string(v);
  }
  return {};
}

AuthResult AuthenticateRequest(TokenStore* tokens, const http::Request& r) {
  if (tokens && tokens->Check(r)) return {true, std::nullopt};
  const std::string ticket = ExtractPeerTicketFromRequest(r);
  if (ticket.empty()) return {};
  PeerSessionGrant g = VerifyPeerTicket(ticket);
  if (!g.valid) return {};
  return {true, std::move(g)};
}

}  // namespace qrc
