#pragma once

#include <nlohmann/json.hpp>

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

// The request body as a JSON object; anything unreadable acts as an empty object.
nlohmann::json readJSONBody(http::Request& r);

}  // namespace qrc
