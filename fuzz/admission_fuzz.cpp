// What decides whether a request goes further: the guard's Host, Origin and cross-site tests,
// the token sources of a request and the peer ticket's place in it. A request is built from
// the input as the server would hand it over (values hold no line breaks or NUL bytes; Beast
// refuses those). Properties: the guard passes a request on only when its Host and Origin
// pass the tests, and echoes an Origin only when that origin is allowed; an origin's host is
// its whole authority but the port; a token check admits
// exactly the request that carries the token; no ticket admits without a trusted key.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "admission/authenticate.h"
#include "admission/guard.h"
#include "admission/token_store.h"
#include "base/strings.h"
#include "fuzz/fuzz_support.h"
#include "http/tests/test_client.h"

namespace {

using qrc::fuzz::Check;

constexpr std::string_view kToken = "fuzz-token-0123456789";

std::string headerValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

struct Env {
  std::string dir;
  Env() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrc-fuzz-home-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // Token discovery reads the homes it finds: give it an empty one instead of the real ones.
    ::setenv("HOME", dir.c_str(), 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env* env = new Env;
  static qrc::TokenStore* tokens = [] {
    auto* t = new qrc::TokenStore(
        {.extraToken = std::string(kToken), .userHome = env->dir, .homesRoot = env->dir});
    t->Reload();
    return t;
  }();

  qrc::fuzz::ByteReader in(data, size);
  const std::uint8_t flags = in.Byte();
  const std::string target(in.Until('\n'));
  static const char* kNames[] = {
      "Host",          "Origin",        "Sec-Fetch-Site",    "X-Vexa-Token",
      "X-Kolta-Token", "Authorization", "X-Vexa-Peer-Ticket"};
  qrc::http::Request r;
  r.method = flags & 1 ? "GET" : "OPTIONS";
  r.target = target;
  if (!qrc::http::ParseTarget(target, r)) return 0;  // the server answers 400 before the guard
  for (const char* name : kNames) {
    const std::string_view v = in.Until('\n');
    if (!v.empty() || flags & 2) r.header.insert(name, headerValue(v));
  }
  r.remoteAddr = flags & 4 ? "127.0.0.1:4000" : "[2001:db8::7]:4000";
  if (r.host.empty()) r.host = std::string(r.Header("Host"));

  // Tokens.
  const std::string token = qrc::TokenFromRequest(r);
  Check(qrc::TrimSpace(token) == token, "token keeps surrounding space", token);
  Check(tokens->Check(r) == (token == kToken), "token check disagrees with the token sent", token);
  const std::string ticket = qrc::ExtractPeerTicketFromRequest(r);
  Check(qrc::TrimSpace(ticket) == ticket, "ticket keeps surrounding space", ticket);
  const auto auth = qrc::AuthenticateRequest(tokens, r);
  Check(auth.admitted == (token == kToken), "admitted without the token or a trusted key", token);
  Check(!auth.grant, "grant without a trusted key");

  // The guard in front of a route.
  const std::string host(r.Header("Host"));
  const std::string origin(qrc::TrimSpace(r.Header("Origin")));
  const bool hostOK = qrc::IsAllowedHostHeader(r.host, "quelvor.test");
  const bool originOK = origin.empty() || qrc::IsAllowedOrigin(origin, r.host, "quelvor.test");
  qrc::rcSecurityGuard guard({.serviceDomain = "quelvor.test"});
  qrc::testing::RecordingWriter w;
  bool passed = false;
  guard.ServeHTTP(w, r, [&](qrc::http::ResponseWriter& inner, qrc::http::Request&) {
    passed = true;
    inner.WriteHeader(204);
  });
  Check(!passed || (hostOK && originOK), "guard passed a request its tests refuse", host);
  Check(passed || !(hostOK && originOK) || w.status == 403 || w.status == 429,
        "guard refused a request without a reason");
  // The host read from an origin is all of its authority but the port: never a prefix of it.
  if (const auto name = qrc::OriginHostName(origin)) {
    std::string rest = qrc::AsciiLower(origin.substr(origin.find("://") + 3));
    const std::string whole = name->find(':') != std::string::npos ? "[" + *name + "]" : *name;
    Check(rest.compare(0, whole.size(), whole) == 0, "origin host is not where it stands", origin);
    rest.erase(0, whole.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    Check(rest.empty() || (rest[0] == ':' && rest.find_first_not_of("0123456789", 1) == rest.npos),
          "origin host is only a prefix of its authority", origin);
  }
  if (auto it = w.header.find("Access-Control-Allow-Origin"); it != w.header.end()) {
    Check(!origin.empty() && std::string(it->value()) == origin &&
              qrc::IsAllowedOrigin(origin, r.host, "quelvor.test"),
          "origin echoed that is not allowed", origin);
  }
  return 0;
}
