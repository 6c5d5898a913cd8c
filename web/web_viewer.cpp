#include "web/web_viewer.h"

#include <string>

namespace qrc {
namespace {

// Scripts and styles from the agent alone, the WebSocket to the agent alone, no framing, no
// forms sent anywhere (the credential field must never end up in an address).
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; media-src 'self' blob:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

bool readOnlyMethod(const http::Request& r, http::ResponseWriter& w) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.Header().set("Allow", "GET, HEAD");
  http::Error(w, "method not allowed", 405);
  return false;
}

void serveFile(http::ResponseWriter& w, const http::Request& r, const EmbeddedFile& file) {
  if (!readOnlyMethod(r, w)) return;
  auto& h = w.Header();
  h.set("Content-Type", std::string(webContentType(file.name)));
  h.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Cross-Origin-Opener-Policy", "same-origin");
  // Small files, and a new agent must never run with an old page's scripts.
  h.set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(file.body);
}

void redirectToViewer(http::ResponseWriter& w, const http::Request& r) {
  if (!readOnlyMethod(r, w)) return;
  w.Header().set("Location", std::string(kWebViewerPath));
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(302);
  w.Write("see /viewer/\n");
}

}  // namespace

std::string_view webContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return {};
}

void RegisterWebViewerRoutes(http::Router& router) {
  for (const EmbeddedFile& file : embeddedWebFiles()) {
    if (webContentType(file.name).empty()) continue;
    const http::Handler serve = [&file](http::ResponseWriter& w, http::Request& r) {
      serveFile(w, r, file);
    };
    router.Handle(std::string(kWebViewerPath) + std::string(file.name), serve);
    if (file.name == "index.html") router.Handle(std::string(kWebViewerPath), serve);
  }
  router.Handle("/viewer", redirectToViewer);
}

}  // namespace qrc
