#include "admission/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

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
  WriteJSON(w, status, {{"ok", false}, {"error", error}});
}

}  // namespace

void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  w.Header().set("Content-Type", "application/json; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  if (!AppendJSON(body, value)) return;
  body += '\n';
  w.Write(body);
}

bool IsAllowedHostHeader(std::string_view host, std::string_view domain) {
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

// An origin is scheme "://" host [":" port], printable ASCII only.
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

// A host name's characters: letters, digits and the unreserved and sub-delims marks of a URI.
// No percent escape: no browser writes one in an origin.
bool isNameChar(char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

}  // namespace

// Read here rather than by a URI library: Boost.URL 1.81 ends an IPv4 or bracketed host
// where the address ends and takes the rest for a path, so "http://127.0.0.1.evil.example"
// came back with the host "127.0.0.1". Here the host is the whole authority but its port.
std::optional<std::string> OriginHostName(std::string_view origin) {
  const std::string_view o = TrimSpace(origin);
  if (!hasOriginShape(o)) return std::nullopt;
  const std::size_t sep = o.find("://");
  const std::string scheme = AsciiLower(o.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = o.substr(sep + 3);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    unsigned char buf[16];
    if (inet_pton(AF_INET6, std::string(host).c_str(), buf) != 1) return std::nullopt;
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon);
    if (!std::all_of(host.begin(), host.end(), isNameChar)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.front() != ':') return std::nullopt;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(port.begin() + 1, port.end(), digit)) return std::nullopt;
  }
  return AsciiLower(host);
}

bool IsAllowedOrigin(std::string_view origin, std::string_view host, std::string_view domain) {
  const std::string_view o = TrimSpace(origin);
  if (o.empty()) return true;
  if (EqualFoldAscii(o, "null")) return false;
  const auto hostName = OriginHostName(o);
  if (!hostName) return false;
  const std::string& name = *hostName;
  if (isLocalName(name) || isServiceName(name, domain)) return true;
  const std::string reqName = hostNameOf(host);
  return !reqName.empty() && reqName == name;
}

std::string clientIPFromRequest(const http::Request& r) {
  std::string host, port;
  if (http::SplitHostPort(r.remoteAddr, host, port).ok()) return host;
  return std::string(TrimSpace(r.remoteAddr));
}

bool isLoopbackRemote(std::string_view addr) {
  const std::string a = AsciiLower(TrimSpace(addr));
  return a == "127.0.0.1" || a == "::1" || a == "localhost";
}

void applySafeCORS(http::ResponseWriter& w, const http::Request& r, std::string_view domain) {
  auto& h = w.Header();
  const std::string_view origin = TrimSpace(r.Header("Origin"));
  if (!origin.empty() && IsAllowedOrigin(origin, r.host, domain)) {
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

bool HandleCORSPreflight(http::ResponseWriter& w, const http::Request& r) {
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
  if (!IsAllowedHostHeader(r.host, opts_.serviceDomain)) return refuse(w, 403, "forbidden_host");
  const std::string_view origin = TrimSpace(r.Header("Origin"));
  if (!origin.empty() && !IsAllowedOrigin(origin, r.host, opts_.serviceDomain)) {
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
        WriteJSON(w, 429, {{"ok", false}, {"error", "rate_limited"}, {"retry_after", n}});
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
