/*
 * Turns a raw request target into the path, query and host of a Request, and picks the handler by
 * that path. ParseTarget decodes the path but stores the query undecoded; QueryValue splits and
 * decodes it anew on each call, so an escaped "&" or "=" stays inside its value. Router::ServeHTTP
 * then looks up the decoded path, so ParseTarget has to run first. SplitHostPort stands apart and
 * serves listen addresses.
 */
#include "http/http.h"

namespace qrc::http {

std::string_view Request::Header(std::string_view name) const {
  auto it = header.find(name);
  // The view points into the stored field, so it must not outlive a change to `header`.
  return it == header.end() ? std::string_view{} : std::string_view(it->value());
}

// A hand-written query splitter: a malformed pair is skipped while the others still count,
// where a strict URL parser would reject the whole target.
std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Advance before any `continue`, or a skipped pair would loop forever.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string key, value;
    // Without "=", `eq` is npos and the whole pair is the key: "a&b=1" yields "" for "a", the same
    // answer as for an absent name.
    if (!percentDecode(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), value, true)) continue;
    if (key == name) return value;
  }
  return {};
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  // The status must precede the body: Write on a writer without a status fixes 200, and a later
  // WriteHeader is ignored.
  w.WriteHeader(status);
  w.Write(std::string(message) + "\n");
}

void notFound(ResponseWriter& w) {
  Error(w, "404 page not found", 404);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    notFound(w);
    return;
  }
  it->second(w, r);
}

Status SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    return Status::Error("address " + std::string(hp) + ": " + std::string(why));
  };
  // The last colon starts the port; any earlier one must lie inside brackets, so a bare "::1" is
  // refused.
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      // For "[::1]:80:90" the last colon is not the one right after "]", hence too many colons;
      // "[::1]x:80" has no port directly after the bracket.
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = hp.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (h.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  if (hp.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  // The outputs are written only on success. Either may be empty (":8080" gives an empty host),
  // and the port is not checked to be a number here.
  host = std::string(h);
  port = std::string(hp.substr(colon + 1));
  return {};
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails, while "%41" just fits.
      if (i + 2 >= in.size()) return false;
      const int hi = hexVal(in[i + 1]), lo = hexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool ParseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest == "*") {
    r.path = "*";
    return true;
  }
  if (rest[0] != '/') {
    // absolute-form: scheme "://" authority path
    const size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    rest.remove_prefix(sep + 3);
    const size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return false;
    r.host = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  const size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  // On failure `r` may already hold a host, a query and part of a path, so callers must drop it.
  if (!percentDecode(rawPath, r.path, false)) return false;
  if (r.path.empty()) r.path = "/";
  return true;
}

}  // namespace qrc::http
