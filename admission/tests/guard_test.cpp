#include "admission/guard.h"

#include <gtest/gtest.h>

#include "http/tests/test_client.h"

namespace qrc {
namespace {

using qrc::testing::MakeRequest;
using qrc::testing::RecordingWriter;
using namespace std::chrono_literals;

constexpr const char* kDomain = "quelvor.test";

TEST(HostTest, Table) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"", true},
      {"  ", true},
      {"localhost:18770", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"[::1]:18770", true},
      {"192.168.1.20:18770", true},
      {"[fe80::1]:18770", true},
      {"10.0.0.1", true},
      {"quelvor.test:443", true},
      {"www.quelvor.test", true},
      {"a.b.quelvor.test:8080", true},
      {"example.org:18770", false},
      {"localhost.example.org", false},
      {"evilquelvor.test", false},
      {"quelvor.test.evil.org", false},
      {"[]:80", false},
      {"[::1", false},
      {"fe80::1", false},  // unbracketed: the last colon cuts it into "fe80:"
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedHostHeader(c.host, kDomain), c.allowed) << c.host;
}

TEST(OriginTest, Table) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"", "localhost:18770", true},
      {"null", "localhost:18770", false},
      {"NULL", "localhost:18770", false},
      {"file:///etc/passwd", "localhost:18770", false},
      {"http://localhost:3000", "localhost:18770", true},
      {"https://[::1]:3000", "example.org", true},
      {"http://quelvor.test", "x", true},
      {"https://www.quelvor.test", "x", true},
      {"https://app.quelvor.test", "x", false},  // subdomains are not trusted origins
      {"http://192.168.1.20:5173", "192.168.1.20:18770", true},
      {"http://192.168.1.20:5173", "localhost:18770", false},
      {"http://Evil.Example:1", "evil.example:18770", true},
      {"http://evil.example", "", false},
      {"ws://localhost", "localhost", false},
      {"http//broken", "localhost", false},
      // Not an origin's shape: refused before the host is looked for (some of these tripped
      // an assertion of Boost.URL's parser, once used here).
      {"Jp:\b", "localhost", false},
      {"localhost:<", "localhost", false},
      {"http:?", "localhost", false},
      {"http://local host", "localhost", false},
      {"http://localhost\x7f", "localhost", false},
      {"1http://localhost", "localhost", false},
      {"://localhost", "localhost", false},
      // Look-alikes: the host is the whole authority, never a prefix of it.
      {"https://127.0.0.1.evil.example", "localhost", false},
      {"https://127.0.0.1.evil.example", "127.0.0.1.evil.example", true},  // the whole name
      {"http://127.0.0.1x", "localhost", false},
      {"http://127.0.0.1x", "127.0.0.1:18770", false},
      {"http://[::1].evil", "localhost", false},
      {"http://[::1]x:80", "localhost", false},
      {"http://127.0.0.1:80x", "localhost", false},
      {"http://127.0.0.1.", "localhost", false},
      {"http://localhost.evil.example", "localhost", false},
      {"http://%6cocalhost", "localhost", false},
      {"http://user@localhost", "localhost", false},
      {"http://localhost?x", "localhost", false},
      {"http://localhost#x", "localhost", false},
      {"http://localhost/x", "localhost", false},
      {"http://[v1.x]", "[v1.x]", false},
      {"http://", "", false},
      {"http://:80", "", false},
      {"http://localhost/", "x", true},
      {"http://localhost:", "x", true},
      {"HTTP://LocalHost:3000", "x", true},
      {"http://[::1]", "x", true},
      {"http://192.168.1.20", "192.168.1.20", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedOrigin(c.origin, c.host, kDomain), c.allowed) << c.origin << " " << c.host;
  }
}

TEST(ClientIP, FromRemoteAddress) {
  EXPECT_EQ(clientIPFromRequest(MakeRequest("GET", "/", "127.0.0.1:5555")), "127.0.0.1");
  EXPECT_EQ(clientIPFromRequest(MakeRequest("GET", "/", "[::1]:5555")), "::1");
  EXPECT_EQ(clientIPFromRequest(MakeRequest("GET", "/", " weird ")), "weird");
  EXPECT_TRUE(isLoopbackRemote(" LOCALHOST "));
  EXPECT_TRUE(isLoopbackRemote("::1"));
  EXPECT_FALSE(isLoopbackRemote("127.0.0.2"));
}

TEST(WriteJSON, HeadersStatusAndLineEnd) {
  RecordingWriter w;
  w.Header().set("Content-Type", "text/html");
  WriteJSON(w, 409, {{"ok", false}, {"error", "busy"}, {"message", "<b>"}});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.header["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(w.header["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(w.body, "{\"error\":\"busy\",\"message\":\"\\u003cb\\u003e\",\"ok\":false}\n");
}

// A guard on a fake clock, in front of a handler that answers 401 on "/deny" and 200 else.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest() : guard_({kDomain, [this] { return now_; }}) {}

  RecordingWriter Call(http::Request r) {
    RecordingWriter w;
    guard_.ServeHTTP(w, r, [this](http::ResponseWriter& rw, http::Request& req) {
      ++reached_;
      if (req.path == "/deny")
        return WriteJSON(rw, 401, {{"ok", false}, {"error", "unauthorized"}});
      std::string body;
      bodyOk_ = req.ReadBody(body);
      rw.Write("ok");
    });
    return w;
  }
  RecordingWriter From(const std::string& ip, const char* path = "/x") {
    return Call(MakeRequest("GET", path, ip + ":40000"));
  }

  rcSecurityGuard::Clock::time_point now_ = rcSecurityGuard::Clock::time_point{} + 1000h;
  rcSecurityGuard guard_;
  int reached_ = 0;
  bool bodyOk_ = true;
};

TEST_F(GuardTest, RefusalsCarryNoCorsAndDoNotCount) {
  struct Case {
    const char* header;
    const char* value;
    const char* error;
  } cases[] = {
      {"Host", "example.org", "forbidden_host"},
      {"Origin", "null", "forbidden_origin"},
      {"Sec-Fetch-Site", " Cross-Site ", "forbidden_cross_site"},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/x", "10.0.0.9:1");
    if (std::string(c.header) == "Host") {
      r.host = c.value;
    } else {
      r.header.set(c.header, c.value);
    }
    auto w = Call(std::move(r));
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, std::string("{\"error\":\"") + c.error + "\",\"ok\":false}\n");
    EXPECT_EQ(w.header.count("X-Frame-Options"), 0u);
  }
  for (const char* site : {"same-site", "same-origin", "none"}) {
    auto r = MakeRequest("GET", "/x", "10.0.0.9:1");
    r.header.set("Sec-Fetch-Site", site);
    EXPECT_EQ(Call(std::move(r)).status, 200) << site;
  }
  EXPECT_EQ(reached_, 3);
  EXPECT_EQ(guard_.TrackedAddresses(), 1u);  // only the three that passed were counted
}

TEST_F(GuardTest, CorsForAllowedOriginAndPreflight) {
  auto r = MakeRequest("OPTIONS", "/api/x", "10.0.0.9:1", "localhost:18770");
  r.header.set("Origin", " http://localhost:3000 ");
  RecordingWriter w;
  guard_.ServeHTTP(w, r, [](http::ResponseWriter& rw, http::Request& req) {
    if (HandleCORSPreflight(rw, req)) return;
    rw.Write("not a preflight");
  });
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.header["Access-Control-Allow-Origin"], "http://localhost:3000");
  EXPECT_EQ(w.header["Vary"], "Origin");
  EXPECT_EQ(w.header["Access-Control-Allow-Credentials"], "true");
  EXPECT_EQ(w.header["Access-Control-Allow-Methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(w.header["Access-Control-Allow-Headers"],
            "Content-Type, Authorization, X-Vexa-Token, X-Kolta-Token, X-Token, X-Peer-Ticket");
  EXPECT_EQ(w.header["X-Frame-Options"], "DENY");
  EXPECT_EQ(w.header["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(guard_.TrackedAddresses(), 1u);  // the preflight counted

  auto plain = From("10.0.0.9");  // no Origin: hardening headers only
  EXPECT_EQ(plain.header.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(plain.header["X-Frame-Options"], "DENY");
}

TEST_F(GuardTest, RateLimitPerRemoteAddressWithSlidingWindow) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(From("192.0.2.1").status, 200) << i;
    now_ += 10ms;  // 200 requests spread over 2 s
  }
  auto refused = From("192.0.2.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header["Retry-After"], "5");
  EXPECT_EQ(refused.body, "{\"error\":\"rate_limited\",\"ok\":false}\n");
  EXPECT_EQ(From("192.0.2.2").status, 200);  // other addresses are not affected
  // The first request was at t0; at t0 + 10 s it is no longer strictly inside the window.
  now_ += 8s;
  EXPECT_EQ(From("192.0.2.1").status, 200);
  EXPECT_EQ(From("192.0.2.1").status, 429);  // only one slot freed (the refused ones did not count)

  for (int i = 0; i < 1000; ++i) ASSERT_EQ(From("127.0.0.1").status, 200);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(From("[::1]").status, 200);
}

TEST_F(GuardTest, FifteenUnauthorizedAnswersBanForTwoMinutes) {
  for (const std::string ip : {"198.51.100.7", "127.0.0.1"}) {
    for (int i = 0; i < 14; ++i) {
      ASSERT_EQ(From(ip, "/deny").status, 401);
      now_ += 1s;
    }
    EXPECT_EQ(From(ip).status, 200) << "fourteen failures do not ban";
    EXPECT_EQ(From(ip, "/deny").status, 401);  // the fifteenth
    now_ += 500ms;
    auto banned = From(ip);
    EXPECT_EQ(banned.status, 429) << ip;
    EXPECT_EQ(banned.header["Retry-After"], "120");
    EXPECT_EQ(banned.body, "{\"error\":\"rate_limited\",\"ok\":false,\"retry_after\":120}\n");
    now_ += 100s;
    EXPECT_EQ(From(ip).header["Retry-After"], "20");
    now_ += 20s;  // the ban ended 0.5 s ago; failures start again from none
    EXPECT_EQ(From(ip).status, 200);
    for (int i = 0; i < 14; ++i) From(ip, "/deny");
    EXPECT_EQ(From(ip).status, 200);
    now_ += 61s;  // let that address's failures age out before the next one
  }
}

TEST_F(GuardTest, FailuresOutsideTheWindowDoNotBan) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(From("203.0.113.5", "/deny").status, 401) << i;
    now_ += 5s;  // at most 12 within any 60 s
  }
}

TEST_F(GuardTest, BodyCapOnPostAndPut) {
  struct Case {
    const char* method;
    std::uint64_t declared;
    int status;
  } cases[] = {
      {"POST", 1048577, 413},
      {"PUT", 1 << 30, 413},
      {"POST", 1048576, 200},
      {"GET", 1 << 30, 200},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest(c.method, "/x", "127.0.0.1:1");
    r.contentLength = c.declared;
    auto w = Call(std::move(r));
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.declared;
    if (c.status == 413) {
      EXPECT_EQ(w.body, "{\"error\":\"payload_too_large\",\"ok\":false}\n");
    }
  }
}

TEST_F(GuardTest, TablesForgetAddressesThatAgedOut) {
  for (int i = 0; i < 5000; ++i)
    From("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  From("10.9.9.9", "/deny");
  EXPECT_EQ(guard_.TrackedAddresses(), 5001u);
  now_ += 61s;
  From("10.200.0.1");
  EXPECT_EQ(guard_.TrackedAddresses(), 1u);
}

}  // namespace
}  // namespace qrc
