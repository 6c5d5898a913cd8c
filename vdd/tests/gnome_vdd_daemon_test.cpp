#include "vdd/gnome_vdd_daemon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/tests/status_text.h"
#include "engine/tests/fake_tools.h"
#include "vdd/vdd_count.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::ScopedEnv;

// Fake daemons are small Python programs run the way the real one is.
const std::string kPrelude = R"(import json, os, signal, sys, time
def out(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
def state(n=0, ok=True, **kw):
    d = {"ok": ok, "count": n, "monitors": [{"connector": "Meta-%d" % (i + 1), "node_id": 40 + i,
         "width": 1024, "height": 768} for i in range(n)]}
    d.update(kw); return d
)";

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() : dir_(tools_.Dir()) {
    setGnomeVDDTimeouts({.start = 5s, .reply = 5s, .write = 1s});
  }
  ~DaemonTest() override {
    std::lock_guard op(VddOperationMutex());
    ShutdownGnomeVDDDaemonLocked();
    SetGnomeVDDDaemonProgram("");
    setGnomeVDDTimeouts({});
  }
  void Fake(const std::string& body) { SetGnomeVDDDaemonProgram(kPrelude + body); }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The count of an answered request; -1 when it failed.
  static std::int64_t countOf(const Result<gnomeVDDResp>& r) {
    return r.ok() ? r.value().count : -1;
  }
  Result<gnomeVDDResp> Call(const nlohmann::json& req) {
    std::lock_guard op(VddOperationMutex());
    return CallGnomeVDDDaemonLocked(req);
  }
  bool Running() {
    std::lock_guard op(VddOperationMutex());
    return gnomeVDDDaemonRunningLocked();
  }

  FakeTools tools_;
  std::string dir_;
};

TEST_F(DaemonTest, StartFailuresAreReportedAndNothingIsKept) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"exits", "sys.exit(0)\n", "gnome vdd daemon exited immediately"},
      {"crashes", "raise SystemExit(1)\n", "gnome vdd daemon exited immediately"},
      {"init failed", "out({'ok': False, 'error': 'PyGObject unavailable: no gi'})\nsys.exit(2)\n",
       "gnome vdd daemon init failed: PyGObject unavailable: no gi"},
      {"not a reply", "print('hello')\ntime.sleep(30)\n", "gnome vdd daemon init failed: "},
  };
  for (const auto& c : cases) {
    Fake(c.body);
    const auto start = std::chrono::steady_clock::now();
    const auto r = Call({{"cmd", "set"}, {"count", 1}});
    EXPECT_EQ(FailureText(r), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
    EXPECT_FALSE(Running()) << c.name;
  }
}

TEST_F(DaemonTest, EveryReplyReplacesTheActiveListAndAFailedOneIsTheError) {
  SetActiveGnomeVirtualMonitors({{"Meta-9", 1, 2, 3}});
  Fake(R"(out(state(0))
for line in sys.stdin:
    req = json.loads(line)
    with open(")" +
       dir_ + R"(/requests", "a") as f: f.write(line)
    if req["cmd"] == "set" and req["count"] == 3:
        out(state(2, ok=False, error="Mutter RecordVirtual returned no PipeWire node_id"))
    else:
        out(state(req.get("count", 0)))
)");
  auto r = Call({{"cmd", "set"}, {"count", 2}, {"w", 1024}, {"h", 768}});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value().count, 2);
  const std::vector<gnomeVirtualMonInfo> two = {{"Meta-1", 40, 1024, 768},
                                                {"Meta-2", 41, 1024, 768}};
  EXPECT_EQ(getActiveGnomeVirtualMonitors(), two);
  r = Call({{"cmd", "set"}, {"count", 3}});
  EXPECT_EQ(FailureText(r), "Mutter RecordVirtual returned no PipeWire node_id");
  EXPECT_EQ(getActiveGnomeVirtualMonitors(), two);
  EXPECT_TRUE(Running());  // a failed request leaves the daemon up
  EXPECT_EQ(Read("requests"),
            "{\"cmd\":\"set\",\"count\":2,\"h\":768,\"w\":1024}\n{\"cmd\":\"set\",\"count\":3}\n");
  {
    std::lock_guard op(VddOperationMutex());
    ShutdownGnomeVDDDaemonLocked();
  }
  EXPECT_TRUE(getActiveGnomeVirtualMonitors().empty());
}

TEST_F(DaemonTest, AReplyThatIsNotOneIsAnErrorAndTheDaemonStays) {
  Fake(R"(out(state(0))
replies = [json.dumps(state(1)).replace("Meta-1", "Meta-1 --help"), "[1]", '{"ok": "yes"}',
           json.dumps(state(1))]
for line in sys.stdin:
    print(replies.pop(0), flush=True)
)");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FailureText(Call({{"cmd", "status"}})), "invalid gnome vdd daemon reply") << i;
    EXPECT_TRUE(Running());
    EXPECT_TRUE(getActiveGnomeVirtualMonitors().empty());
  }
  EXPECT_EQ(countOf(Call({{"cmd", "status"}})), 1);
}

TEST_F(DaemonTest, ClosedOutputOrAnOverlongLineStopsTheDaemonAtOnce) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"closed", "out(state(1))\nsys.stdin.readline()\nos.close(1)\ntime.sleep(30)\n",
       "gnome vdd daemon pipe closed"},
      {"exits", "out(state(1))\nsys.stdin.readline()\n", "gnome vdd daemon pipe closed"},
      {"too long",
       "out(state(1))\nsys.stdin.readline()\nprint('x' * (600 << 10), flush=True)\n"
       "time.sleep(30)\n",
       "gnome vdd daemon reply line too long"},
  };
  for (const auto& c : cases) {
    Fake(c.body);
    const auto start = std::chrono::steady_clock::now();
    const auto r = Call({{"cmd", "set"}, {"count", 1}});
    EXPECT_EQ(FailureText(r), c.error) << c.name;
    // The fake does not read its quit line: SIGTERM after the grace ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    EXPECT_FALSE(Running()) << c.name;
    EXPECT_TRUE(getActiveGnomeVirtualMonitors().empty()) << c.name;
  }
}

// The daemon bounds its own steps, but one that stops answering must not keep the operation
// lock: the change fails within the bound, the daemon is stopped and the lock is free.
TEST_F(DaemonTest, ADaemonThatStopsAnsweringFailsWithinTheBoundAndFreesTheLock) {
  setGnomeVDDTimeouts({.start = 5s, .reply = 500ms, .write = 1s});
  Fake("out(state(0))\nfor line in sys.stdin:\n    pass\n");
  const auto start = std::chrono::steady_clock::now();
  const auto r = Call({{"cmd", "set"}, {"count", 1}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(FailureText(r), "gnome vdd daemon did not answer within 500ms");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(Running());
  EXPECT_TRUE(TryLockVddOperations(100ms).owns_lock());
  EXPECT_FALSE(SendGnomeVDDInput("M 0.5 0.5"));
}

// Stopping: the quit line; a daemon that ignores it is terminated after 1.2 s, one that
// ignores SIGTERM too is killed 0.4 s later.
TEST_F(DaemonTest, StopIsStaged) {
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds min, max;
    std::string log;
  } cases[] = {
      {"obeys", "", 0ms, 900ms, "quit\n"},
      {"ignores quit", "signal.signal(signal.SIGTERM, lambda *a: (log('term'), os._exit(0)))\n",
       1100ms, 2500ms, "quit\nterm\n"},
      {"ignores SIGTERM", "signal.signal(signal.SIGTERM, lambda *a: log('term'))\n", 1550ms, 2500ms,
       "quit\nterm\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ + "/log");
    const bool obeys = c.body.empty();
    Fake("def log(s):\n    open('" + dir_ + "/log', 'a').write(s + '\\n')\n" + c.body +
         "out(state(0))\nfor line in sys.stdin:\n    if json.loads(line)['cmd'] == 'quit':\n"
         "        log('quit')\n" +
         (obeys ? "        sys.exit(0)\n" : "") + "    else:\n        out(state(0))\n" +
         "time.sleep(30)\n");
    ASSERT_EQ(FailureText(Call({{"cmd", "status"}})), std::nullopt) << c.name;
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard op(VddOperationMutex());
      ShutdownGnomeVDDDaemonLocked();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.min) << c.name;
    EXPECT_LT(took, c.max) << c.name;
    EXPECT_EQ(Read("log"), c.log) << c.name;
    EXPECT_FALSE(Running());
  }
}

TEST_F(DaemonTest, InputLinesGoOnlyToARunningDaemonAsInRequests) {
  EXPECT_FALSE(SendGnomeVDDInput("M 0.5 0.5"));  // never starts one
  EXPECT_FALSE(Running());
  Fake(R"(out(state(1))
for line in sys.stdin:
    req = json.loads(line)
    if req["cmd"] == "in":
        open(")" +
       dir_ + R"(/in", "a").write(req["line"] + "\n")
    else:
        out(state(1))
)");
  ASSERT_EQ(FailureText(Call({{"cmd", "status"}})), std::nullopt);
  EXPECT_TRUE(SendGnomeVDDInput("M 0.25 0.5"));
  // Whatever the text, it stays one request line.
  EXPECT_TRUE(SendGnomeVDDInput("B 272 1\n{\"cmd\":\"quit\"}"));
  EXPECT_FALSE(SendGnomeVDDInput(std::string(8192, 'M')));
  // The reply read after a request is that request's, with input lines in between.
  EXPECT_EQ(countOf(Call({{"cmd", "status"}})), 1);
  EXPECT_EQ(Read("in"), "M 0.25 0.5\nB 272 1\n{\"cmd\":\"quit\"}\n");
  EXPECT_TRUE(Running());
}

TEST_F(DaemonTest, InputToADaemonThatReadsNothingIsDroppedQuickly) {
  Fake("out(state(1))\nsys.stdin.readline()\nout(state(1))\ntime.sleep(30)\n");
  ASSERT_EQ(FailureText(Call({{"cmd", "status"}})), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  int written = 0;
  for (int i = 0; i < 5000 && written == i; ++i) written += SendGnomeVDDInput("M 0.5 0.5");
  EXPECT_LT(written, 5000);  // the pipe filled up
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(GnomeVDDResp, Decoding) {
  auto r = decodeGnomeVDDResp(
      R"({"ok":true,"count":1,"monitors":[{"connector":"Meta-1","node_id":36,"width":1024,)"
      R"("height":768}],"extra":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (gnomeVDDResp{true, 1, {{"Meta-1", 36, 1024, 768}}, ""}));
  for (const char* bad :
       {"", "null", "[]", R"({"ok":1})", R"({"count":"2"})", R"({"monitors":{}})",
        R"({"monitors":[1]})", R"({"monitors":[{"connector":"Meta 1"}]})",
        R"({"monitors":[{"connector":"Meta-1\n"}]})", R"({"monitors":[{"node_id":1.5}]})"}) {
    EXPECT_EQ(FailureText(decodeGnomeVDDResp(bad)), "invalid gnome vdd daemon reply") << bad;
  }
}

// The GNOME branch of a change: the daemon's request, its error, and a free lock afterwards.
TEST_F(DaemonTest, GnomeBranchSendsTheClampedCountAndDesiredSize) {
  setVDDSettleTimes({1ms, 1ms, 1ms, 1ms});
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  tools_.Add("gdbus", "interface org.gnome.Mutter.ScreenCast {}\n");
  tools_.Add("gst-launch-1.0", "");
  if (!hasGnomeMutterScreenCast()) GTEST_SKIP() << "the Mutter probe ran before in this process";
  Fake(R"(out(state(0))
n = 0
for line in sys.stdin:
    req = json.loads(line)
    open(")" +
       dir_ + R"(/requests", "a").write(line)
    if req["cmd"] == "set": n = req["count"]
    out(state(n))
)");
  SetVirtualDisplayDesiredMode(1280, 720, false);
  auto r = SetVirtualDisplayCount(-3, nullptr);
  EXPECT_EQ(FailureText(r.change), std::nullopt);
  r = SetVirtualDisplayCount(9, nullptr);
  EXPECT_EQ(r.status.ConfiguredCount, 4);
  EXPECT_EQ(r.status.DriverName, "GNOME Wayland Virtual Display");
  EXPECT_TRUE(ConfigureVirtualDisplayMode(1024, 768, false, nullptr));
  EXPECT_EQ(Read("requests"),
            "{\"cmd\":\"set\",\"count\":0,\"h\":720,\"w\":1280}\n"
            "{\"cmd\":\"set\",\"count\":4,\"h\":720,\"w\":1280}\n"
            "{\"cmd\":\"configure\",\"h\":768,\"w\":1024}\n");
  setGnomeVDDTimeouts({.start = 5s, .reply = 300ms, .write = 1s});
  Fake("out(state(0))\ntime.sleep(30)\n");
  {
    std::lock_guard op(VddOperationMutex());
    ShutdownGnomeVDDDaemonLocked();
  }
  r = SetVirtualDisplayCount(1, nullptr);
  EXPECT_EQ(FailureText(r.change), "gnome vdd daemon did not answer within 300ms");
  EXPECT_EQ(r.status.ConfiguredCount, 0);
  EXPECT_TRUE(TryLockVddOperations(100ms).owns_lock());
}

}  // namespace
}  // namespace qrc
