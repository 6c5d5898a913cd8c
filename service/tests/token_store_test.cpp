#include "service/token_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "service/guard.h"
#include "service/http_server.h"
#include "service/tests/test_client.h"

namespace qrc {
namespace {

namespace fs = std::filesystem;
using qrc::testing::MakeRequest;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qrc-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Make(const std::string& rel) const {
    fs::create_directories(path_ + "/" + rel);
    return path_ + "/" + rel;
  }

 private:
  std::string path_;
};

void writeTokenFile(const std::string& home, const std::string& content) {
  fs::create_directories(home + "/.quelvor_standalone");
  std::ofstream(home + "/.quelvor_standalone/token.txt") << content;
}

// Environment for one test: HOME and QUELVOR_REMOTE_TOKEN under control, restored after.
class TokenEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", tmp_.Make("nohome").c_str(), 1);
    ::unsetenv("QUELVOR_REMOTE_TOKEN");
  }
  void TearDown() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    ::unsetenv("QUELVOR_REMOTE_TOKEN");
  }
  TokenStore::Options Opts(std::string extra = "", std::string userHome = "") {
    return {std::move(extra), std::move(userHome), tmp_.Make("home"), [this] { return now_; }};
  }
  static http::Request WithHeader(const char* name, const std::string& value) {
    auto r = MakeRequest("GET", "/", "127.0.0.1:1");
    r.header.set(name, value);
    return r;
  }

  TempDir tmp_;
  std::optional<std::string> savedHome_;
  TokenStore::Clock::time_point now_ = TokenStore::Clock::time_point{} + 100h;
};

TEST_F(TokenEnv, SourcesAreHashedOnceEachAndTrimmed) {
  ::setenv("QUELVOR_REMOTE_TOKEN", " same-token-1 ", 1);
  writeTokenFile(tmp_.Make("home/alice"), "same-token-1\n");
  writeTokenFile(tmp_.Make("home/bob"), "same-token-1");
  TokenStore store(Opts("same-token-1", tmp_.Make("home/alice")));
  store.Reload();
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_EQ(store.UacToken(), "");

  writeTokenFile(tmp_.Make("home/carol"), "\n  carols-token\r\n");
  writeTokenFile(tmp_.Make("home/dave"), "seven77");
  store.Reload();
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "carols-token")));
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "CAROLS-TOKEN")));
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "seven77")));
}

TEST_F(TokenEnv, EveryRequestPlaceInOrder) {
  TokenStore store(Opts("right-token"));
  store.Reload();
  struct Case {
    std::vector<std::pair<const char*, const char*>> headers;
    const char* query;
    bool ok;
  } cases[] = {
      {{{"X-Vexa-Token", " right-token "}}, "", true},
      {{{"X-Kolta-Token", "right-token"}}, "", true},
      {{}, "token=right-token", true},
      {{}, "token=right%2Dtoken&token=wrong", true},
      {{{"Authorization", "Bearer right-token"}}, "", true},
      {{{"Authorization", "bEaReR   right-token  "}}, "", true},
      {{{"Authorization", "Basic right-token"}}, "", false},
      {{{"Authorization", "Bearerright-token"}}, "", false},
      {{{"X-Vexa-Token", "wrong-token"}}, "token=right-token", false},
      {{{"X-Kolta-Token", "wrong-token"}, {"Authorization", "Bearer right-token"}}, "", false},
      {{{"X-Vexa-Token", "   "}}, "token=right-token", true},  // blank counts as empty
      {{}, "token=&token=right-token", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", std::string("/?") + c.query, "127.0.0.1:1");
    for (const auto& [n, v] : c.headers) r.header.set(n, v);
    EXPECT_EQ(store.Check(r), c.ok)
        << c.query << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST_F(TokenEnv, FailedCheckReloadsAtMostEveryTwoSeconds) {
  const std::string home = tmp_.Make("home/late");
  TokenStore store(Opts());
  store.Reload();
  EXPECT_EQ(store.Count(), 0u);
  writeTokenFile(home, "written-later");
  now_ += 1s;
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "written-later")));
  now_ += 1s;  // exactly 2 s: not yet "more than"
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "written-later")));
  now_ += 1ms;
  EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "written-later")));
  // No reload on success or within the interval: a removed token stays accepted until then.
  fs::remove(home + "/.quelvor_standalone/token.txt");
  now_ += 10s;
  EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "written-later")));
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "something-else")));  // reloads
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "written-later")));
  // A too-short candidate never triggers a reload.
  writeTokenFile(home, "back-again");
  now_ += 10s;
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "short")));
  EXPECT_EQ(store.Count(), 0u);
}

TEST_F(TokenEnv, DiscoverUserHomes) {
  const std::string root = tmp_.Make("home");
  for (const char* d : {"zed", "Alice", "Guest", "Shared", "public", "Default User", "bob"}) {
    tmp_.Make(std::string("home/") + d);
  }
  fs::create_directory_symlink(root + "/bob", root + "/linked");
  std::ofstream(root + "/plainfile") << "x";
  const std::string explicitHome = tmp_.Make("profiles/me");
  ::setenv("HOME", (root + "/zed/").c_str(), 1);

  auto homes = discoverUserHomes("\" " + explicitHome + " \"", root);
  const std::vector<std::string> want = {explicitHome, root + "/zed/", root + "/Alice",
                                         root + "/bob"};
  EXPECT_EQ(homes, want);

  // Duplicates by cleaned, lower-cased path; missing directories are skipped and not remembered.
  homes = discoverUserHomes(root + "//bob/./", root);
  EXPECT_EQ(homes, (std::vector<std::string>{root + "//bob/./", root + "/zed/", root + "/Alice"}));
  homes = discoverUserHomes(root + "/missing", "/nonexistent-root");
  EXPECT_EQ(homes, std::vector<std::string>{root + "/zed/"});
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},         {"/", "/"},      {"//a//b/", "/a/b"},
               {"a/./b/..", "a"}, {"/../x", "/x"}, {"../../x", "../../x"},
               {"a/..", "."}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// Admission over real sockets: guard, router and a route that checks the token.
TEST_F(TokenEnv, AdmissionOverRealSocketsFromEverySource) {
  ::setenv("QUELVOR_REMOTE_TOKEN", "env-token-value", 1);
  const std::string userHome = tmp_.Make("profiles/user");
  writeTokenFile(userHome, "file-token-value\n");
  TokenStore store(Opts("option-token", userHome));
  store.Reload();

  http::Router router;
  router.Handle("/test/auth", [&](http::ResponseWriter& w, http::Request& r) {
    if (!store.Check(r)) return writeJSON(w, 401, {{"ok", false}, {"error", "unauthorized"}});
    writeJSON(w, 200, {{"ok", true}});
  });
  rcSecurityGuard guard;
  http::Server server(
      guard.wrap([&](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); }));
  ASSERT_EQ(server.Listen("127.0.0.1:0"), std::nullopt);
  std::thread serving([&] { server.Serve(); });

  qrc::testing::RawClient c(server.LocalPort());
  auto status = [&](const std::string& target, const std::string& headers = "") {
    c.Send(qrc::testing::Get(target, headers));
    auto r = c.Read();
    return r ? r->result_int() : -1;
  };
  EXPECT_EQ(status("/test/auth", "X-Vexa-Token: option-token\r\n"), 200);
  EXPECT_EQ(status("/test/auth", "X-Kolta-Token: env-token-value\r\n"), 200);
  EXPECT_EQ(status("/test/auth?token=file-token-value"), 200);
  EXPECT_EQ(status("/test/auth", "Authorization: BEARER file-token-value\r\n"), 200);
  EXPECT_EQ(status("/test/auth", "Authorization: Basic file-token-value\r\n"), 401);
  EXPECT_EQ(status("/test/auth?token=new-file-token"), 401);
  writeTokenFile(tmp_.Make("home/newuser"), "new-file-token");
  now_ += 2001ms;
  EXPECT_EQ(status("/test/auth?token=new-file-token"), 200);
  EXPECT_EQ(status("/test/auth/", "X-Vexa-Token: option-token\r\n"), 404);

  server.Close();
  serving.join();
}

}  // namespace
}  // namespace qrc
