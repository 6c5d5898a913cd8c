#include "admission/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/json_write.h"
#include "base/strings.h"

namespace qrc {
namespace {

// The host name of a Host value: lower case, without port or brackets.
std::string hostNameOf(std::string_view value) {
  std::string v = AsciiLower(TrimSpace(value));
  if (!v.empty() && v[0] == '[') {
    const size_t end = v.find(']');
    if (end != std::string::npos && end >= 2) return v.substr(1, end - 1);
    return v;
  }
  const size_t colon = v.rfind(':');
  if (colon != std::string::npos && colon >= 1) return v.substr(0, colon);
  return v;
}

bool isLiteralIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isLocalName(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

bool isServiceName(std::string_view name, std::string_view domain) {
  if (domain.empty()) return false;
  return name == domain || (name.size() == domain.size() + 4 && name.substr(0, 4) == "www." &&
                            name.substr(4) == domain);
}

void pruneBefore(std::vector<rcSecurityGuard::Clock::time_point>& times,
                 rcSecurityGuard::Clock::time_point cutoff) {
  times.erase(std::remove_if(times.begin(), times.end(), [&](auto t) { return !(t > cutoff); }),
              times.end());
}

void refuse(http::ResponseWriter& w, int status, const char* error) {
  writeJSON(w, status, {{"ok", false}, {"error", error}});
}

}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  w.Header().set("Content-Type", "application/json; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  if (!AppendJSON(body, value)) return;
  body += '\n';
  w.Write(body);
}

bool isAllowedHostHeader(std::string_view host, std::string_view domain) {
  if (TrimSpace(host).empty()) return true;
  const std::string name = hostNameOf(host);
  if (isLocalName(name) || isServiceName(name, domain)) return true;
  if (!domain.empty() && name.size() > domain.size() + 1 &&
      name.compare(name.size() - domain.size() - 1, std::string::npos, "." + std::string(domain)) ==
          0) {
    return true;
  }
  return isLiteralIP(name);
}

namespace {

// An origin is scheme "://" host [":" port], printable ASCII only. Anything else is refused
// before the URI parser sees it: Boost.URL 1.81 trips an assertion, instead of failing the
// parse, on "scheme:" followed by a byte no path may hold ("a:<", "a:?").
bool hasOriginShape(std::string_view o) {
  for (const char c : o) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  const std::size_t sep = o.find("://");
  if (sep == 0 || sep == std::string_view::npos) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(o[0])) return false;
  for (const char c : o.substr(1, sep - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool isAllowedOrigin(std::string_view origin, std::string_view host, std::string_view domain) {
  const std::string_view o = TrimSpace(origin);
  if (o.empty()) return true;
  if (EqualFoldAscii(o, "null") || !hasOriginShape(o)) return false;
  auto u = boost::urls::parse_uri(o);
  if (!u) return false;
  const std::string scheme = AsciiLower(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  const std::string name = AsciiLower(u->host_address());
  if (isLocalName(name) || isServiceName(name, domain)) return true;
  const std::string reqName = hostNameOf(host);
  return !reqName.empty() && reqName == name;
}

std::string clientIPFromRequest(const http::Request& r) {
  std::string host, port, err;
  if (http::SplitHostPort(r.remoteAddr, host, port, err)) return host;
  return std::string(TrimSpace(r.remoteAddr));
}

bool isLoopbackRemote(std::string_view addr) {
  const std::string a = AsciiLower(TrimSpace(addr));
  return a == "127.0.0.1" || a == "::1" || a == "localhost";
}

void applySafeCORS(http::ResponseWriter& w, const http::Request& r, std::string_view domain) {
  auto& h = w.Header();
  const std::string_view origin = TrimSpace(r.Header("Origin"));
  if (!origin.empty() && isAllowedOrigin(origin, r.host, domain)) {
    h.set("Access-Control-Allow-Origin", origin);
    h.set("Vary", "Origin");
    h.set("Access-Control-Allow-Credentials", "true");
  }
  h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  h.set("Access-Control-Allow-Headers",
        "Content-Type, Authorization, X-Vexa-Token, X-Kolta-Token, X-Token, X-Peer-Ticket");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
}

bool handleCORSPreflight(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "OPTIONS") return false;
  applySafeCORS(w, r);
  w.WriteHeader(204);
  return true;
}

http::Handler rcSecurityGuard::wrap(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    ServeHTTP(w, r, next);
  };
}

// Entries are otherwise touched only when their address comes back; a flood of distinct
// addresses would grow the tables for ever. Once a minute, drop what has aged out.
void rcSecurityGuard::sweepLocked(Clock::time_point now) {
  if (now - lastSweep_ < kAuthFailWindow) return;
  lastSweep_ = now;
  std::erase_if(ipHits_, [&](const auto& e) { return !(e.second.back() > now - kRateWindow); });
  std::erase_if(authFails_,
                [&](const auto& e) { return !(e.second.back() > now - kAuthFailWindow); });
  std::erase_if(bannedUntil_, [&](const auto& e) { return !(now < e.second); });
}

void rcSecurityGuard::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                const http::Handler& next) {
  if (!isAllowedHostHeader(r.host, opts_.serviceDomain)) return refuse(w, 403, "forbidden_host");
  const std::string_view origin = TrimSpace(r.Header("Origin"));
  if (!origin.empty() && !isAllowedOrigin(origin, r.host, opts_.serviceDomain)) {
    return refuse(w, 403, "forbidden_origin");
  }
  if (EqualFoldAscii(TrimSpace(r.Header("Sec-Fetch-Site")), "cross-site")) {
    return refuse(w, 403, "forbidden_cross_site");
  }
  applySafeCORS(w, r, opts_.serviceDomain);

  const std::string ip = clientIPFromRequest(r);
  {
    std::unique_lock lk(mu_);
    const auto now = opts_.now();
    sweepLocked(now);
    if (auto ban = bannedUntil_.find(ip); ban != bannedUntil_.end()) {
      if (now < ban->second) {
        const auto left = ban->second - now;
        const long long n = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
        lk.unlock();
        w.Header().set("Retry-After", std::to_string(n));
        writeJSON(w, 429, {{"ok", false}, {"error", "rate_limited"}, {"retry_after", n}});
        return;
      }
      bannedUntil_.erase(ban);
    }
    if (!isLoopbackRemote(ip)) {
      auto& hits = ipHits_[ip];
      pruneBefore(hits, now - kRateWindow);
      if (hits.size() >= kMaxRequestsPerWindow) {
        lk.unlock();
        w.Header().set("Retry-After", "5");
        return refuse(w, 429, "rate_limited");
      }
      hits.push_back(now);
    }
  }

  if (r.method == "POST" || r.method == "PUT") {
    if (r.contentLength && *r.contentLength > kMaxBodyBytes) {
      return refuse(w, 413, "payload_too_large");
    }
    r.LimitBody(kMaxBodyBytes);
  }

  statusRecorder rec(w);
  next(rec, r);

  if (rec.status == 401) {
    std::lock_guard lk(mu_);
    const auto now = opts_.now();
    auto& fails = authFails_[ip];
    pruneBefore(fails, now - kAuthFailWindow);
    fails.push_back(now);
    if (fails.size() >= kFailuresForBan) {
      bannedUntil_[ip] = now + kBanLength;
      authFails_.erase(ip);
    }
  }
}

std::size_t rcSecurityGuard::TrackedAddresses() const {
  std::lock_guard lk(mu_);
  std::unordered_map<std::string, int> all;
  for (const auto& e : ipHits_) all[e.first];
  for (const auto& e : authFails_) all[e.first];
  for (const auto& e : bannedUntil_) all[e.first];
  return all.size();
}

}  // namespace qrc
