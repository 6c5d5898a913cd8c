#include "web/web_viewer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "http/tests/test_client.h"

namespace qrc {
namespace {

using qrc::testing::MakeRequest;
using qrc::testing::RecordingWriter;

class WebViewerRoutes : public ::testing::Test {
 protected:
  WebViewerRoutes() { RegisterWebViewerRoutes(router_); }

  RecordingWriter Serve(const std::string& method, const std::string& target) {
    auto r = MakeRequest(method, target, "127.0.0.1:5000");
    RecordingWriter w;
    router_.ServeHTTP(w, r);
    return w;
  }

  http::Router router_;
};

std::string sourceFile(std::string_view name) {
  std::ifstream in(std::string(QRC_WEB_SOURCE_DIR) + "/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A stale or truncated embedding would serve a page that no longer matches the agent.
TEST_F(WebViewerRoutes, EveryFileIsServedAsInTheSourceTree) {
  ASSERT_FALSE(embeddedWebFiles().empty());
  for (const auto& file : embeddedWebFiles()) {
    SCOPED_TRACE(std::string(file.name));
    const auto w = Serve("GET", "/viewer/" + std::string(file.name));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, sourceFile(file.name));
    EXPECT_FALSE(webContentType(file.name).empty());
    EXPECT_EQ(w.header["Content-Type"], webContentType(file.name));
    EXPECT_EQ(w.header["X-Content-Type-Options"], "nosniff");
    // The page must not be able to send its form (and the credential in it) anywhere.
    EXPECT_NE(w.header["Content-Security-Policy"].find("form-action 'none'"), std::string::npos);
  }
}

TEST_F(WebViewerRoutes, PageAndRedirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // nullptr: none expected
  } cases[] = {
      {"GET", "/viewer/", 200, nullptr},
      {"HEAD", "/viewer/", 200, nullptr},
      {"GET", "/viewer", 302, "/viewer/"},
      {"GET", "/viewer?token=x", 302, "/viewer/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    if (c.location) {
      EXPECT_EQ(w.header["Location"], c.location);
    }
    if (c.status == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(w.body, sourceFile("index.html"));
    }
  }
}

// Only the embedded names answer: nothing reaches a file system, so paths that would climb out
// of a folder, name a folder or a file next to the viewer's, or hide a byte get nothing.
TEST_F(WebViewerRoutes, AnythingElseIsNotFoundOrRefused) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/viewer/../service/agent.cpp", 404},
      {"GET", "/viewer/%2e%2e/CMakeLists.txt", 404},
      {"GET", "/viewer/main.js%00", 404},
      {"GET", "/viewer/main.js/", 404},
      {"GET", "/viewer//main.js", 404},
      {"GET", "/viewer/MAIN.JS", 404},
      {"GET", "/viewer/embed.cmake", 404},
      {"GET", "/viewer/CMakeLists.txt", 404},
      {"GET", "/viewer/tests/web_viewer_test.cpp", 404},
      {"GET", "/viewer/index.html.bak", 404},
      {"POST", "/viewer/main.js", 405},
      {"PUT", "/viewer/", 405},
      {"GET", "/", 404},
      {"DELETE", "/viewer", 405},
      {"OPTIONS", "/viewer/index.html", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body.find("<html"), std::string::npos);
    if (c.status == 405) {
      EXPECT_EQ(w.header["Allow"], "GET, HEAD");
    }
  }
}

TEST(WebContentType, OnlyTheKindsTheViewerIsMadeOf) {
  EXPECT_EQ(webContentType("a.html"), "text/html; charset=utf-8");
  EXPECT_EQ(webContentType("a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(webContentType("a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(webContentType("a.json"), "");
  EXPECT_EQ(webContentType("a.js.map"), "");
  EXPECT_EQ(webContentType("html"), "");
}

}  // namespace
}  // namespace qrc
