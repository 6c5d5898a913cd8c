#include "service/endpoints.h"

#include "admission/authenticate.h"
#include "admission/guard.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "engine/engine_linux.h"
#include "peer/peer_registry.h"
#include "peer/peer_ticket.h"
#include "peer/ticket_hwfp_unix.h"
#include "service/process_info.h"
#include "session/input_dispatch.h"
#include "session/session.h"
#include "transport/udp_highway.h"
#include "vdd/vdd_count.h"
#include "vdd/vdd_linux.h"

namespace qrc {
namespace {

void unauthorized(http::ResponseWriter& w) {
  WriteJSON(w, 401, {{"ok", false}, {"error", "unauthorized"}});
}

}  // namespace

std::optional<nlohmann::json> readJSONBody(http::Request& r) {
  std::string body;
  // Part of a body is not the request the client made: what arrived before a failed read
  // (a cut at the limit, a trailer too large) must not act, nor count as an empty object.
  if (!r.ReadBody(body)) return std::nullopt;
  auto v = ParseJSON(body);
  if (!v || !v->is_object()) return nlohmann::json::object();
  return std::move(*v);
}

void badBody(http::ResponseWriter& w) {
  WriteJSON(w, 400, {{"ok", false}, {"error", "bad_request"}});
}

void handleActivePeers(http::ResponseWriter& w, http::Request& r, TokenStore& tokens,
                       PeerSessionRegistry& registry) {
  if (HandleCORSPreflight(w, r)) return;
  if (!tokens.Check(r)) return unauthorized(w);
  WriteJSON(w, 200, {{"ok", true}, {"peers", ToJSON(registry.ListActive())}});
}

void handleRevokePeers(http::ResponseWriter& w, http::Request& r, TokenStore& tokens,
                       PeerSessionRegistry& registry) {
  if (HandleCORSPreflight(w, r)) return;
  if (!tokens.Check(r)) return unauthorized(w);
  if (r.method != "POST") {
    return WriteJSON(w, 405, {{"ok", false}, {"error", "method_not_allowed"}});
  }
  const auto read = readJSONBody(r);
  if (!read) return badBody(w);
  const nlohmann::json& body = *read;
  std::string jti;
  if (auto it = body.find("jti"); it != body.end() && it->is_string()) {
    jti = TrimSpace(it->get_ref<const std::string&>());
  }
  if (jti.empty()) jti = "*";
  const int disconnected = registry.Revoke(jti);
  WriteJSON(w, 200,
            {{"ok", true},
             {"jti", jti},
             {"disconnected", disconnected},
             {"peers", ToJSON(registry.ListActive())}});
}

nlohmann::json pingAnswer(NativeEngine* engine, long long port) {
  // Live calls in this order: monitors, virtual displays, LAN address, sessions, peers, privacy.
  const auto monitors = engine->ListMonitors();
  const VDDStatus vdd = DetectVirtualDisplayDriver(static_cast<int>(monitors.size()));
  const std::string lan = getLanIPv4();
  const int sessions = LiveSessionCount();
  const auto peers = PeerRegistry().ListActive();
  return {{"ok", true},
          {"service", kServiceID},
          {"version", kVersion},
          {"build_flavor", kBuildFlavour},
          {"ed25519_enforced", true},
          {"engine", kEngineLabel},
          {"os", "linux"},
          {"arch", "amd64"},
          {"native_cpp", engine->Loaded()},
          {"running_as_system", false},
          {"uac_secure_desktop", false},
          {"port", port},
          {"udp_port", fixedUDPPort()},
          {"lan_ip", lan},
          {"sessions", sessions},
          {"active_peers", peers.size()},
          {"monitors_count", monitors.size()},
          {"vdd_installed", vdd.Installed},
          {"vdd_can_manage", vdd.CanAutoManage},
          {"privacy", engine->GetPrivacy()}};
}

namespace {

nlohmann::json monitorsAndVdd(NativeEngine* engine) {
  const auto monitors = engine->ListMonitors();
  return {{"ok", true},
          {"monitors", ToJSON(monitors)},
          {"vdd", ToJSON(DetectVirtualDisplayDriver(static_cast<int>(monitors.size())))}};
}

void handleVdd(http::ResponseWriter& w, http::Request& r,
               const std::optional<PeerSessionGrant>& grant, NativeEngine* engine) {
  if (r.method != "POST") return WriteJSON(w, 200, monitorsAndVdd(engine));
  if (grant && !grant->can_extend) {
    return WriteJSON(w, 403,
                     {{"ok", false},
                      {"error", "extend_permission_required"},
                      {"message", "Phiên kết nối này không có quyền tạo/xóa màn hình mở rộng."}});
  }
  const auto read = readJSONBody(r);
  if (!read) return badBody(w);
  const nlohmann::json& body = *read;
  const auto monitors = engine->ListMonitors();
  const VDDStatus s = DetectVirtualDisplayDriver(static_cast<int>(monitors.size()));
  if (!s.PipeReady) {
    return WriteJSON(
        w, 409,
        {{"ok", false}, {"error", "vdd_not_ready"}, {"vdd", ToJSON(s)}, {"message", s.Message}});
  }
  auto member = [&](const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nlohmann::json() : *it;
  };
  const std::int64_t width = member("width").is_number() ? asInt(member("width")) : 0;
  const std::int64_t height = member("height").is_number() ? asInt(member("height")) : 0;
  const bool portraitGiven = member("portrait").is_boolean();
  const bool portrait =
      portraitGiven ? member("portrait").get<bool>() : (width < height && height > 0);
  const std::string action = member("action").is_string()
                                 ? AsciiLower(TrimSpace(member("action").get<std::string>()))
                                 : "";
  if (action == "configure" || action == "resize") {
    if (s.ConfiguredCount > 0) ConfigureVirtualDisplayMode(width, height, portrait, engine);
    return WriteJSON(w, 200, monitorsAndVdd(engine));
  }
  std::int64_t c = s.ConfiguredCount;
  if (action == "add") {
    c = c > 0 ? c + 1 : 1;
  } else if (action == "remove") {
    c = c > 0 ? c - 1 : c;
  } else if (member("count").is_number()) {
    c = asInt(member("count"));
  }
  if (width > 0 || height > 0 || portraitGiven)
    SetVirtualDisplayDesiredMode(width, height, portrait);
  const VDDResult result = SetVirtualDisplayCount(c, engine);
  if (!result.change.ok()) {
    return WriteJSON(w, 500,
                     {{"ok", false},
                      {"error", result.change.message()},
                      {"vdd", ToJSON(result.status)},
                      {"message", "Không thể cập nhật số màn hình ảo lúc này."}});
  }
  if (c > 0 && (action == "add" || action == "set" || width > 0 || height > 0 || portraitGiven)) {
    ConfigureVirtualDisplayMode(width, height, portrait, engine);
  }
  WriteJSON(w, 200, monitorsAndVdd(engine));
}

}  // namespace

void registerControlRoutes(http::Router& router, TokenStore& tokens, NativeEngine* engine,
                           long long port) {
  router.Handle("/api/remote/ping", [engine, port](http::ResponseWriter& w, http::Request& r) {
    if (HandleCORSPreflight(w, r)) return;
    WriteJSON(w, 200, pingAnswer(engine, port));
  });
  router.Handle("/api/remote/status", [&tokens, engine](http::ResponseWriter& w, http::Request& r) {
    if (HandleCORSPreflight(w, r)) return;
    if (!tokens.Check(r)) return unauthorized(w);
    const auto monitors = engine->ListMonitors();
    WriteJSON(w, 200,
              {{"ok", true},
               {"service", kServiceID},
               {"version", kVersion},
               {"build_flavor", kBuildFlavour},
               {"ed25519_enforced", true},
               {"native_cpp", engine->Loaded()},
               {"running_as_system", false},
               {"uac_secure_desktop", false},
               {"sessions", LiveSessionCount()},
               {"privacy", engine->GetPrivacy()},
               {"monitors", ToJSON(monitors)},
               {"vdd", ToJSON(DetectVirtualDisplayDriver(static_cast<int>(monitors.size())))},
               {"active_peers", ToJSON(PeerRegistry().ListActive())},
               {"hw_fp_prefix", LocalHardwareFingerprint().substr(0, 12)}});
  });
  const http::Handler monitors = [&tokens, engine](http::ResponseWriter& w, http::Request& r) {
    if (HandleCORSPreflight(w, r)) return;
    if (!AuthenticateRequest(&tokens, r).admitted) return unauthorized(w);
    WriteJSON(w, 200, monitorsAndVdd(engine));
  };
  router.Handle("/api/remote/monitors", monitors);
  router.Handle("/api/vexa/remote/monitors", monitors);
  router.Handle("/api/remote/vdd", [&tokens, engine](http::ResponseWriter& w, http::Request& r) {
    if (HandleCORSPreflight(w, r)) return;
    const auto auth = AuthenticateRequest(&tokens, r);
    if (!auth.admitted) return unauthorized(w);
    handleVdd(w, r, auth.grant, engine);
  });
  router.Handle("/api/remote/privacy",
                [&tokens, engine](http::ResponseWriter& w, http::Request& r) {
                  if (HandleCORSPreflight(w, r)) return;
                  if (!tokens.Check(r)) return unauthorized(w);
                  if (r.method == "POST") {
                    const auto body = readJSONBody(r);
                    if (!body) return badBody(w);
                    auto e = body->find("enabled");
                    engine->SetPrivacy(e != body->end() && e->is_boolean() && e->get<bool>());
                  }
                  WriteJSON(w, 200, {{"ok", true}, {"enabled", engine->GetPrivacy()}});
                });
  router.Handle("/api/remote/peers/active", [&tokens](http::ResponseWriter& w, http::Request& r) {
    handleActivePeers(w, r, tokens, PeerRegistry());
  });
  router.Handle("/api/remote/peers/revoke", [&tokens](http::ResponseWriter& w, http::Request& r) {
    handleRevokePeers(w, r, tokens, PeerRegistry());
  });
}

}  // namespace qrc
