#pragma once

// Admission of a request: a local token, else a peer ticket with its grant.

#include <optional>
#include <string>

#include "admission/token_store.h"
#include "http/http.h"
#include "peer/peer_ticket.h"

namespace qrc {

std::string ExtractPeerTicketFromRequest(const http::Request& r);

struct AuthResult {
  bool admitted = false;
  std::optional<PeerSessionGrant> grant;  // only for a caller admitted by peer ticket
};

// A local token first (no grant), then a peer ticket (with its grant).
AuthResult AuthenticateRequest(TokenStore* tokens, const http::Request& r);

}  // namespace qrc
