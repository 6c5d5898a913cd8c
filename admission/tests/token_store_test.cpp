#include "admission/token_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "admission/guard.h"
#include "http/http_server.h"
#include "http/tests/test_client.h"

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
  // An agent of an ordinary user (kAgentUid) searching the homes under tmp/home; the files the
  // test makes belong to the test's user, root when the tests run as root, which counts too.
  TokenStore::Options Opts(std::string extra = "", std::string userHome = "",
                           std::string envToken = "") {
    TokenStore::Options o{std::move(extra), std::move(userHome), tmp_.Make("home"),
                          [this] { return now_; }, std::move(envToken)};
    o.agentUid = kAgentUid;
    o.log = [this](const std::string& line) { logged_.push_back(line); };
    return o;
  }
  static http::Request WithHeader(const char* name, const std::string& value) {
    auto r = MakeRequest("GET", "/", "127.0.0.1:1");
    r.header.set(name, value);
    return r;
  }

  static inline const uid_t kAgentUid = ::geteuid() == 0 ? 4243 : ::geteuid();
  TempDir tmp_;
  std::vector<std::string> logged_;
  std::optional<std::string> savedHome_;
  TokenStore::Clock::time_point now_ = TokenStore::Clock::time_point{} + 100h;
};

TEST_F(TokenEnv, SourcesAreHashedOnceEachAndTrimmed) {
  writeTokenFile(tmp_.Make("home/alice"), "same-token-1\n");
  writeTokenFile(tmp_.Make("home/bob"), "same-token-1");
  TokenStore store(Opts("same-token-1", tmp_.Make("home/alice"), " same-token-1 "));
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

// Runs `f` on a thread with a deadline. A call stuck opening a FIFO at `fifo` is freed by
// opening the FIFO for writing, and the test fails instead of hanging.
template <typename F>
void runWithDeadline(F f, const std::string& fifo) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(5s) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "did not return within 5 s";
  for (int i = 0; i < 50 && done.wait_for(100ms) != std::future_status::ready; ++i) {
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  done.get();
}

// What a home's user can put at their own token file. Only a plain, short regular file counts.
TEST_F(TokenEnv, HostileTokenFilesYieldNoTokenAndNoHang) {
  const std::string elsewhere = tmp_.Make("elsewhere");
  std::ofstream(elsewhere + "/token.txt") << "elsewhere-token";
  writeTokenFile(tmp_.Make("home/bob"), "bobs-token-1");
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> plant;  // dir: the home's .quelvor_standalone
    bool accepted;
  } cases[] = {
      {"plain file", [](auto& d) { std::ofstream(d + "/token.txt") << "alices-token\n"; }, true},
      {"fifo", [](auto& d) { ASSERT_EQ(::mkfifo((d + "/token.txt").c_str(), 0600), 0); }, false},
      {"link to /dev/zero", [](auto& d) { fs::create_symlink("/dev/zero", d + "/token.txt"); },
       false},
      {"large sparse file",
       [](auto& d) {
         std::ofstream(d + "/token.txt") << "alices-token";
         fs::resize_file(d + "/token.txt", 267u << 20);
       },
       false},
      {"just over the bound",
       [](auto& d) {
         std::ofstream(d + "/token.txt")
             << "alices-token" << std::string(TokenStore::kMaxTokenFileBytes - 11, ' ');
       },
       false},
      {"link to a real token file elsewhere",
       [&](auto& d) { fs::create_symlink(elsewhere + "/token.txt", d + "/token.txt"); }, false},
      {"folder is a link to one elsewhere",
       [&](auto& d) {
         fs::remove(d);
         fs::create_directory_symlink(elsewhere, d);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = tmp_.path() + "/home/alice";
    fs::remove_all(home);
    const std::string dir = tmp_.Make("home/alice/.quelvor_standalone");
    c.plant(dir);
    TokenStore store(Opts());
    runWithDeadline([&] { store.Reload(); }, dir + "/token.txt");
    EXPECT_EQ(store.Count(), c.accepted ? 2u : 1u);
    EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "bobs-token-1")));
    EXPECT_EQ(store.Check(WithHeader("X-Vexa-Token", "alices-token")), c.accepted);
    EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "elsewhere-token")));
  }
}

// Gives `path` to `uid` with `mode`; false (the test then skips) when the tests cannot chown.
bool giveTo(const std::string& path, uid_t uid, mode_t mode) {
  return ::chown(path.c_str(), uid, uid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Another local user's token file must not let that user in with the agent's rights: only
// files of the agent's own user (or root) that no one else may write admit. A skipped file is
// said once, without its content.
TEST_F(TokenEnv, OnlyTheAgentsOwnTokenFilesAdmit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool accepted;
    const char* said;  // the end of the log line, or "" for none
  } cases[] = {
      {"the agent's own, 0600", kAgentUid, 0600, true, ""},
      {"the agent's own, 0644", kAgentUid, 0644, true, ""},
      {"root's, 0644", 0, 0644, true, ""},
      {"another user's", kOther, 0600, false, "it belongs to uid 4242, not to this agent's user"},
      {"group may write", kAgentUid, 0620, false, "group or others may write it"},
      {"others may write", kAgentUid, 0602, false, "group or others may write it"},
      {"root's, others may write", 0, 0666, false, "group or others may write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged_.clear();
    fs::remove_all(tmp_.path() + "/home");
    writeTokenFile(tmp_.Make("home/bob"), "bobs-token-1");
    const std::string home = tmp_.Make("home/alice");
    writeTokenFile(home, "alices-token\n");
    const std::string file = home + "/.quelvor_standalone/token.txt";
    ASSERT_TRUE(giveTo(file, c.owner, c.mode));
    TokenStore store(Opts());
    store.Reload();
    EXPECT_EQ(store.Count(), c.accepted ? 2u : 1u);
    EXPECT_EQ(store.Check(WithHeader("X-Vexa-Token", "alices-token")), c.accepted);
    EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "bobs-token-1")));
    // Reloads (explicit, or by failed checks) do not say it again.
    store.Reload();
    now_ += 3s;
    EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "wrong-token")));
    if (*c.said) {
      ASSERT_EQ(logged_.size(), 1u);
      EXPECT_EQ(logged_[0], "[QuelvorRemoteCore] Token file \"" + file + "\" skipped: " + c.said);
    } else {
      EXPECT_TRUE(logged_.empty()) << logged_[0];
    }
    for (const auto& line : logged_) EXPECT_EQ(line.find("alices-token"), std::string::npos);
  }
}

// An agent running as root reads token files only in the home the option names (where that
// home's owner's files count) and in root's own home ($HOME here); the homes under the homes
// root are other users' and are not searched at all.
TEST_F(TokenEnv, RootAgentReadsOnlyTheNamedHomeAndItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kUser = 4243, kOther = 4242;
  writeTokenFile(tmp_.Make("home/bob"), "bobs-token-1");  // root's file, but in bob's home
  const std::string userHome = tmp_.Make("profiles/alice");
  ASSERT_TRUE(giveTo(userHome, kUser, 0755));
  writeTokenFile(userHome, "alices-token");
  ASSERT_TRUE(giveTo(userHome + "/.quelvor_standalone/token.txt", kUser, 0600));
  const std::string rootHome = tmp_.Make("roothome");
  ::setenv("HOME", rootHome.c_str(), 1);
  writeTokenFile(rootHome, "roots-token-1");

  auto opts = Opts("", "\"" + userHome + "\"");
  opts.agentUid = 0;
  TokenStore store(opts);
  store.Reload();
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "alices-token")));
  EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "roots-token-1")));
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "bobs-token-1")));
  EXPECT_TRUE(logged_.empty());

  // In the named home, a third user's file does not count; in root's home only root's does.
  ASSERT_TRUE(giveTo(userHome + "/.quelvor_standalone/token.txt", kOther, 0600));
  ASSERT_TRUE(giveTo(rootHome + "/.quelvor_standalone/token.txt", kUser, 0600));
  store.Reload();
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_EQ(logged_.size(), 2u);

  // Without the option, root's own home alone.
  ASSERT_TRUE(giveTo(rootHome + "/.quelvor_standalone/token.txt", 0, 0600));
  auto bare = Opts();
  bare.agentUid = 0;
  TokenStore rootOnly(bare);
  rootOnly.Reload();
  EXPECT_EQ(rootOnly.Count(), 1u);
  EXPECT_TRUE(rootOnly.Check(WithHeader("X-Vexa-Token", "roots-token-1")));
}

// A FIFO planted after start-up: the failed check's reload neither hangs nor blocks the
// checks after it.
TEST_F(TokenEnv, FifoPlantedLaterDoesNotHangFailedChecks) {
  const std::string dir = tmp_.Make("home/alice/.quelvor_standalone");
  TokenStore store(Opts("option-token"));
  store.Reload();
  ASSERT_EQ(::mkfifo((dir + "/token.txt").c_str(), 0600), 0);
  for (int i = 0; i < 2; ++i) {
    now_ += 3s;
    runWithDeadline([&] { EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "wrong-token"))); },
                    dir + "/token.txt");
  }
  EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "option-token")));
}

// Failed checks arriving together while a reload runs do not start their own: they answer
// from the list as it is, without waiting for the running one.
TEST_F(TokenEnv, ConcurrentFailedChecksReloadOneAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> reloads{0}, inReload{0}, maxInReload{0}, answered{0};
  auto opts = Opts();
  opts.onReload = [&] {
    ++reloads;
    const int n = ++inReload;
    for (int seen = maxInReload; n > seen && !maxInReload.compare_exchange_weak(seen, n);) {
    }
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return release; });
    --inReload;
  };
  TokenStore store(std::move(opts));  // never loaded: the first failed check reloads

  constexpr int kCheckers = 6;
  std::vector<std::thread> checkers;
  for (int i = 0; i < kCheckers; ++i) {
    checkers.emplace_back([&] {
      EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "wrong-token")));
      ++answered;
    });
  }
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  // Every check but the reloading one answers while the reload is held open.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (answered < kCheckers - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(answered, kCheckers - 1);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : checkers) t.join();
  EXPECT_EQ(maxInReload, 1);
  EXPECT_EQ(reloads, 1);
}

// The environment's token is taken out of the environment once; the store keeps the copy it
// was given, whatever the environment holds later.
TEST_F(TokenEnv, EnvironmentTokenIsTakenOnceAndKept) {
  ::setenv("QUELVOR_REMOTE_TOKEN", " env-token-1 ", 1);
  const std::string taken = TakeTokenFromEnvironment();
  EXPECT_EQ(taken, " env-token-1 ");
  EXPECT_EQ(std::getenv("QUELVOR_REMOTE_TOKEN"), nullptr);

  TokenStore store(Opts("", "", taken));
  store.Reload();
  ::setenv("QUELVOR_REMOTE_TOKEN", "planted-env-token", 1);
  now_ += 3s;
  EXPECT_FALSE(store.Check(WithHeader("X-Vexa-Token", "planted-env-token")));  // reloads
  EXPECT_TRUE(store.Check(WithHeader("X-Vexa-Token", "env-token-1")));
  EXPECT_EQ(store.Count(), 1u);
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

  auto homes = DiscoverUserHomes("\" " + explicitHome + " \"", root);
  const std::vector<std::string> want = {explicitHome, root + "/zed/", root + "/Alice",
                                         root + "/bob"};
  EXPECT_EQ(homes, want);

  // Duplicates by cleaned, lower-cased path; missing directories are skipped and not remembered.
  homes = DiscoverUserHomes(root + "//bob/./", root);
  EXPECT_EQ(homes, (std::vector<std::string>{root + "//bob/./", root + "/zed/", root + "/Alice"}));
  homes = DiscoverUserHomes(root + "/missing", "/nonexistent-root");
  EXPECT_EQ(homes, std::vector<std::string>{root + "/zed/"});
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},         {"/", "/"},      {"//a//b/", "/a/b"},
               {"a/./b/..", "a"}, {"/../x", "/x"}, {"../../x", "../../x"},
               {"a/..", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Admission over real sockets: guard, router and a route that checks the token.
TEST_F(TokenEnv, AdmissionOverRealSocketsFromEverySource) {
  const std::string userHome = tmp_.Make("profiles/user");
  writeTokenFile(userHome, "file-token-value\n");
  TokenStore store(Opts("option-token", userHome, "env-token-value"));
  store.Reload();

  http::Router router;
  router.Handle("/test/auth", [&](http::ResponseWriter& w, http::Request& r) {
    if (!store.Check(r)) return WriteJSON(w, 401, {{"ok", false}, {"error", "unauthorized"}});
    WriteJSON(w, 200, {{"ok", true}});
  });
  rcSecurityGuard guard;
  http::Server server(
      guard.wrap([&](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); }));
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { static_cast<void>(server.Serve()); });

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
