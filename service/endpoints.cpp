#include "service/endpoints.h"

#include "base/json_write.h"
#include "base/strings.h"
#include "peer/peer_registry.h"
#include "service/guard.h"

namespace qrc {
namespace {

void unauthorized(http::ResponseWriter& w) {
  writeJSON(w, 401, {{"ok", false}, {"error", "unauthorized"}});
}

}  // namespace

nlohmann::json readJSONBody(http::Request& r) {
  std::string body;
  if (!r.ReadBody(body)) return nlohmann::json::object();
  auto v = ParseJSON(body);
  if (!v || !v->is_object()) return nlohmann::json::object();
  return std::move(*v);
}

void handleActivePeers(http::ResponseWriter& w, http::Request& r, TokenStore& tokens,
                       PeerSessionRegistry& registry) {
  if (handleCORSPreflight(w, r)) return;
  if (!tokens.Check(r)) return unauthorized(w);
  writeJSON(w, 200, {{"ok", true}, {"peers", ToJSON(registry.ListActive())}});
}

void handleRevokePeers(http::ResponseWriter& w, http::Request& r, TokenStore& tokens,
                       PeerSessionRegistry& registry) {
  if (handleCORSPreflight(w, r)) return;
  if (!tokens.Check(r)) return unauthorized(w);
  if (r.method != "POST") {
    return writeJSON(w, 405, {{"ok", false}, {"error", "method_not_allowed"}});
  }
  const auto body = readJSONBody(r);
  std::string jti;
  if (auto it = body.find("jti"); it != body.end() && it->is_string()) {
    jti = TrimSpace(it->get_ref<const std::string&>());
  }
  if (jti.empty()) jti = "*";
  const int disconnected = registry.Revoke(jti);
  writeJSON(w, 200,
            {{"ok", true},
             {"jti", jti},
             {"disconnected", disconnected},
             {"peers", ToJSON(registry.ListActive())}});
}

void registerControlRoutes(http::Router& router, TokenStore& tokens) {
  router.Handle("/api/remote/peers/active", [&tokens](http::ResponseWriter& w, http::Request& r) {
    handleActivePeers(w, r, tokens, PeerRegistry());
  });
  router.Handle("/api/remote/peers/revoke", [&tokens](http::ResponseWriter& w, http::Request& r) {
    handleRevokePeers(w, r, tokens, PeerRegistry());
  });
}

}  // namespace qrc
