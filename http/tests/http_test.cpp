#include "http/http.h"

#include <gtest/gtest.h>

#include "http/tests/test_client.h"

namespace qrc::http {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"0.0.0.0:18770", true, "0.0.0.0", "18770"},
      {"[::]:80", true, "::", "80"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {":80", true, "", "80"},
      {"localhost:", true, "localhost", ""},
      {"::1:18770", false, "", ""},
      {"127.0.0.1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1:80", false, "", ""},
      {"[::1]x:80", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string h, p;
    const Status split = SplitHostPort(c.in, h, p);
    EXPECT_EQ(split.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    } else {
      EXPECT_NE(split.message().find("address " + c.in), std::string::npos) << split.message();
    }
  }
}

TEST(ParseTarget, PathQueryAndAbsoluteForm) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query, host;
  } cases[] = {
      {"/api/remote/ping", true, "/api/remote/ping", "", ""},
      {"/api/remote/%70ing?a=1&b", true, "/api/remote/ping", "a=1&b", ""},
      {"http://example.org:8/x?y", true, "/x", "y", "example.org:8"},
      {"http://h", true, "/", "", "h"},
      {"/bad%zz", false, "", "", ""},
      {"/bad%4", false, "", "", ""},
      {"relative", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    EXPECT_EQ(ParseTarget(c.target, r), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
    EXPECT_EQ(r.host, c.host);
  }
}

TEST(QueryValue, FirstValueDecodedAndBadPairsSkipped) {
  Request r;
  r.rawQuery = "x=%zz&token=a%2Bb+c&token=second&empty=&semi=1;2";
  EXPECT_EQ(r.QueryValue("token"), "a+b c");
  EXPECT_EQ(r.QueryValue("empty"), "");
  EXPECT_EQ(r.QueryValue("x"), "");
  EXPECT_EQ(r.QueryValue("semi"), "");
  r.rawQuery = "token=&token=late";
  EXPECT_EQ(r.QueryValue("token"), "");  // the first value counts, even when empty
}

TEST(Router, ExactPathsOnlyElsePlain404) {
  Router router;
  router.Handle("/api/remote/ping", [](ResponseWriter& w, Request&) { w.Write("pong"); });
  for (const char* target : {"/api/remote/ping", "/api/remote/ping/", "/api/remote/unknown",
                             "/api/remote/ping?x=1", "/API/remote/ping"}) {
    auto r = testing::MakeRequest("GET", target, "127.0.0.1:1");
    testing::RecordingWriter w;
    router.ServeHTTP(w, r);
    const bool match = r.path == "/api/remote/ping";
    EXPECT_EQ(w.status, match ? 200 : 404) << target;
    EXPECT_EQ(w.body, match ? "pong" : "404 page not found\n") << target;
  }
}

}  // namespace
}  // namespace qrc::http
