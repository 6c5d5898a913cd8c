#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "admission/token_store.h"
#include "http/http.h"

namespace qrc {

class PeerSessionRegistry;

// The JSON control routes. Each answers OPTIONS itself, then admits, then acts.
void handleActivePeers(http::ResponseWriter& w, http::Request& r, TokenStore& tokens,
                       PeerSessionRegistry& registry);
void handleRevokePeers(http::ResponseWriter& w, http::Request& r, TokenStore& tokens,
                       PeerSessionRegistry& registry);

class NativeEngine;

// Registers the control routes on `router`; `port` is the TCP port option.
void registerControlRoutes(http::Router& router, TokenStore& tokens, NativeEngine* engine,
                           long long port);

// The ping answer: alive, identity and counts only (no names), for anyone.
nlohmann::json pingAnswer(NativeEngine* engine, long long port);

// The request body as a JSON object: a body that arrived whole but is no JSON object acts as
// an empty object; nullopt when the body could not be read whole (cut at the limit, malformed
// chunks or trailer, the client gone or too slow), which the routes refuse.
std::optional<nlohmann::json> readJSONBody(http::Request& r);

// The answer to a body that could not be read: 400 "bad_request"; the route changes nothing.
void badBody(http::ResponseWriter& w);

}  // namespace qrc
