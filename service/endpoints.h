#pragma once

#include <nlohmann/json.hpp>

#include "service/http.h"
#include "service/token_store.h"

namespace qrc {

class PeerSessionRegistry;

// The JSON control routes. Each answers OPTIONS itself, then admits, then acts.
void handleActivePeers(http::ResponseWriter& w, http::Request& r, TokenStore& tokens,
                       PeerSessionRegistry& registry);
void handleRevokePeers(http::ResponseWriter& w, http::Request& r, TokenStore& tokens,
                       PeerSessionRegistry& registry);

// Registers every control route that exists on `router`.
void registerControlRoutes(http::Router& router, TokenStore& tokens);

// The request body as a JSON object; anything unreadable acts as an empty object.
nlohmann::json readJSONBody(http::Request& r);

}  // namespace qrc
