#include "wayland/gnome_virtual_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/tests/status_text.h"
#include "engine/tests/fake_tools.h"
#include "vdd/vdd_count.h"
#include "vdd/vdd_linux.h"
#include "wayland/portal_stream.h"
#include "wayland/wayland_portal_linux.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

// Three H.264 access units (delimiter, parameter sets and a key slice; then two slices), the
// last one followed by two delimiters: a unit leaves once the next one has begun.
const std::string kUnits =
    R"(b"\0\0\0\x01\x09\xf0\0\0\0\x01\x67\x42\0\x1f\0\0\0\x01\x68\xce\x3c\x80\0\0\0\x01\x65\x88\x84\x21")"
    R"( + b"\0\0\0\x01\x09\xf0\0\0\0\x01\x41\x9a\x02\x03" * 2 + b"\0\0\0\x01\x09\xf0" * 2)";

struct Frame {
  std::size_t bytes;
  bool key, hevc;
  std::uint32_t w, h;
};

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() : dir_(tools_.Dir()) {}
  ~StreamTest() override {
    setGnomeVirtualStreamProgram("");
    std::lock_guard op(VddOperationMutex());
    ShutdownGnomeVDDDaemonLocked();
    SetGnomeVDDDaemonProgram("");
  }
  // A fake helper: records its arguments, then runs `body`.
  void Fake(const std::string& body) {
    setGnomeVirtualStreamProgram("import os, sys, time\nopen('" + dir_ +
                                 "/args', 'w').write(' '.join(sys.argv[1:]))\n" + body);
  }
  Status Run(std::stop_token ctx, const std::string& connector, std::int64_t w, std::int64_t h,
             StreamConfig cfg = {}, NativeEngine* engine = nullptr,
             StreamControl* control = nullptr) {
    frames_.clear();
    return runGnomeVirtualDisplayStream(
        ctx, engine, connector, w, h,
        [this](MediaBuffer unit, bool key, bool hevc, std::uint32_t fw, std::uint32_t fh) {
          frames_.push_back({unit.PayloadSize(), key, hevc, fw, fh});
          ++units_;
        },
        {MonitorInfo{}, cfg}, control);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::FakeTools tools_;
  std::string dir_;
  std::vector<Frame> frames_;
  std::atomic<int> units_{0};
};

TEST_F(StreamTest, ArgumentsKeepTheMonitorsOwnSize) {
  StreamConfig cfg;
  cfg.MaxW = 1280;
  cfg.MaxH = 720;
  struct Case {
    std::int64_t w, h, fps, mbps;
    bool c444;
    std::vector<std::string> want;
  } cases[] = {
      {0, 0, 60, 15, false, {"Meta-1", "1920", "1080", "60", "15000", "0"}},
      {1366, 769, 10, 1, true, {"Meta-1", "1366", "768", "15", "2000", "1"}},
      {1920, 1080, 500, 200, false, {"Meta-1", "1920", "1080", "120", "80000", "0"}},
      {319, 2000, 30, 8, false, {"Meta-1", "1920", "2000", "30", "8000", "0"}},
  };
  for (const auto& c : cases) {
    cfg.FPS = c.fps;
    cfg.Bitrate = c.mbps;
    cfg.Chroma444 = c.c444;
    EXPECT_EQ(gnomeVirtualStreamArgs("Meta-1", c.w, c.h, captureRecord({}, cfg).cfg), c.want)
        << c.w << "x" << c.h;
  }
}

TEST_F(StreamTest, UnitsArriveAtTheMonitorSizeAndTheHelperGetsItsArguments) {
  Fake("sys.stdout.buffer.write(" + kUnits +
       ")\nsys.stderr.write('[GnomeVirtualStream] hello\\n')\n");
  StreamConfig cfg;
  cfg.MaxW = 640;
  std::stop_source ctx;
  EXPECT_EQ(FailureText(Run(ctx.get_token(), "  Meta-1\n", 1366, 769, cfg)), std::nullopt);
  EXPECT_EQ(Read("args"), "Meta-1 1366 768 60 15000 0");
  ASSERT_EQ(frames_.size(), 3u);
  EXPECT_TRUE(frames_[0].key);
  EXPECT_FALSE(frames_[1].key);
  for (const auto& f : frames_) {
    EXPECT_FALSE(f.hevc);
    EXPECT_EQ(f.w, 1366u);
    EXPECT_EQ(f.h, 768u);
  }
}

// Key requests and new rates reach the helper as command lines on its standard input, paced:
// one at once, what follows within the gap held and sent (the newest rate, then the held key)
// when it has passed.
TEST_F(StreamTest, RequestsReachTheHelperAsPacedCommandLines) {
  Fake("sys.stdout.buffer.write(" + kUnits + ")\nsys.stdout.flush()\n"
       "for line in sys.stdin.buffer:\n"
       "    with open('" + dir_ + "/commands', 'ab') as f: f.write(line)\n");
  StreamControl control;
  std::stop_source ctx;
  std::thread run(
      [&] { EXPECT_TRUE(Run(ctx.get_token(), "Meta-1", 800, 600, {}, nullptr, &control).ok()); });
  for (int i = 0; i < 500 && units_ < 2; ++i) std::this_thread::sleep_for(10ms);
  control.RequestKey();
  std::this_thread::sleep_for(100ms);
  control.RequestKey();
  control.SetRate({700, 20});
  control.SetRate({650, 0});
  for (int i = 0; i < 500 && Read("commands").size() < 15; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  ctx.request_stop();
  run.join();
  EXPECT_EQ(Read("commands"), "key\nrate 650 0\nkey\n");
}

// The helper's diagnostics reach the log line by line; a line without end is cut into
// bounded pieces rather than held whole.
TEST_F(StreamTest, HelperLinesAreCopiedToTheLogInBoundedPieces) {
  Fake(
      "sys.stderr.write('[GnomeVirtualStream] one\\n' + 'x' * 200000 + '\\nlast')\n"
      "sys.exit(0)\n");
  ::testing::internal::CaptureStdout();
  std::stop_source ctx;
  const auto err = Run(ctx.get_token(), "Meta-1", 640, 480);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(), "gnome virtual stream produced no frames");
  std::istringstream in(log);
  std::vector<std::string> lines;
  std::size_t xs = 0;
  for (std::string l; std::getline(in, l);) {
    EXPECT_LE(l.size(), 64u << 10);
    if (!l.empty() && l[0] == 'x') xs += l.size();
    lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "[GnomeVirtualStream] one");
  EXPECT_EQ(lines.back(), "last");
  EXPECT_EQ(xs, 200000u);
}

TEST_F(StreamTest, FailuresBeforeAnyFrame) {
  struct Case {
    const char* name;
    std::string body, connector, error;
  } cases[] = {
      {"status 1", "raise RuntimeError('RecordMonitor failed')\n", "HDMI-9",
       "gnome virtual stream failed: exit status 1"},
      {"no node", "sys.exit(3)\n", "Meta-1", "gnome virtual stream failed: exit status 3"},
      {"killed", "os.kill(os.getpid(), 9)\n", "Meta-1", "gnome virtual stream failed: signal: 9"},
      {"clean", "sys.exit(0)\n", "Meta-1", "gnome virtual stream produced no frames"},
      {"no connector", "sys.exit(0)\n", " \t", "missing gnome virtual connector"},
  };
  for (const auto& c : cases) {
    Fake(c.body);
    std::stop_source ctx;
    EXPECT_EQ(FailureText(Run(ctx.get_token(), c.connector, 640, 480)), c.error) << c.name;
    EXPECT_TRUE(frames_.empty()) << c.name;
  }
}

TEST_F(StreamTest, CancellingStopsTheHelperGroupAndIsNoError) {
  // The helper and a child of it stream forever and ignore SIGTERM.
  Fake(
      "import signal, subprocess\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "subprocess.Popen(['sleep', '60'])\n"
      "sys.stdout.buffer.write(" +
      kUnits + ")\nsys.stdout.flush()\ntime.sleep(60)\n");
  std::stop_source ctx;
  std::chrono::steady_clock::time_point cancelled;
  std::jthread canceller([&] {
    for (int i = 0; i < 1000 && units_ < 3; ++i) std::this_thread::sleep_for(10ms);
    cancelled = std::chrono::steady_clock::now();
    ctx.request_stop();
  });
  EXPECT_EQ(FailureText(Run(ctx.get_token(), "Meta-1", 640, 480)), std::nullopt);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(ended - cancelled, 2s);
  EXPECT_EQ(frames_.size(), 3u);
}

// The helper ends at SIGTERM, but a child of it ignores SIGTERM and keeps the helper's standard
// error: the stop still takes the whole group, so the stream returns within the stop's bound.
TEST_F(StreamTest, CancelReturnsWithinTheStopBoundWhenAChildIgnoresSIGTERM) {
  Fake(
      "import subprocess\n"
      "subprocess.Popen(['sh', '-c', \"trap '' TERM; exec sleep 30\"], "
      "stdout=subprocess.DEVNULL)\n"
      "sys.stdout.buffer.write(" +
      kUnits + ")\nsys.stdout.flush()\ntime.sleep(30)\n");
  std::stop_source ctx;
  std::chrono::steady_clock::time_point cancelled;
  std::jthread canceller([&] {
    for (int i = 0; i < 1000 && units_ < 3; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // the child has started by now
    cancelled = std::chrono::steady_clock::now();
    ctx.request_stop();
  });
  EXPECT_EQ(FailureText(Run(ctx.get_token(), "Meta-1", 640, 480)), std::nullopt);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(ended - cancelled, 1s);
}

// A frame callback that throws leaves nothing behind: the input channel is gone from the
// engine and the helper's group is stopped.
TEST_F(StreamTest, AThrowingCallbackLeavesNoInputChannelNorHelper) {
  NativeEngine engine({});
  Fake("sys.stdout.buffer.write(" + kUnits + ")\nsys.stdout.flush()\ntime.sleep(5)\n");
  std::stop_source ctx;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(runGnomeVirtualDisplayStream(
                   ctx.get_token(), &engine, "Meta-1", 640, 480,
                   [](MediaBuffer, bool, bool, std::uint32_t, std::uint32_t) {
                     throw std::runtime_error("viewer gone");
                   },
                   {MonitorInfo{}, StreamConfig{}}),
               std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(engine.activeWaylandInput(), nullptr);
}

// On a Wayland session the path table tries the agent's GNOME virtual monitor, then the portal,
// then what follows; each failure that passes the stream on says so in its own line. A monitor
// that is no virtual monitor of the agent's (Meta-0 here) skips the GNOME path.
TEST_F(StreamTest, TheGnomePathFallsBackToThePortalAndOnWithTheirLogLines) {
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  SetActiveGnomeVirtualMonitors({{"Meta-1", 41, 800, 600}});
  Fake("sys.exit(1)\n");
  PortalStreamOptions portal;
  portal.programText = "import sys\nsys.exit(3)\n";
  portal.tokenFile = dir_ + "/token.txt";
  std::vector<std::string> ran;
  const CapturePath last{"last", nullptr,
                         [&ran](std::stop_token, const FrameFunc&, const CaptureRecord& rec,
                                StreamControl*) -> Status {
                           ran.push_back(rec.monitor.Name);
                           return Status();
                         },
                         nullptr};
  const CapturePathTable table{GnomeVirtualMonitorPath(), waylandPortalPathWith(portal), last};
  const std::string gnomeLine =
      "[NativeEngine/Linux] GNOME virtual display stream ended (gnome virtual stream failed: "
      "exit status 1)\n";
  const std::string portalLine =
      "[NativeEngine/Linux] Wayland portal stream unavailable (wayland portal capture failed: "
      "exit status 3), falling back to x11grab...\n";
  for (const std::string name : {"Meta-1", "Meta-0"}) {
    MonitorInfo mon;
    mon.Name = name;
    mon.Width = 800;
    mon.Height = 600;
    ::testing::internal::CaptureStdout();
    RunCapturePaths(table, {}, [](MediaBuffer, bool, bool, std::uint32_t, std::uint32_t) {},
                    captureRecord(mon, {}));
    const std::string log = ::testing::internal::GetCapturedStdout();
    const auto gnome = log.find(gnomeLine), fallback = log.find(portalLine);
    ASSERT_NE(fallback, std::string::npos) << log;
    if (name == "Meta-1") {
      ASSERT_NE(gnome, std::string::npos) << log;
      EXPECT_LT(gnome, fallback);
    } else {
      EXPECT_EQ(gnome, std::string::npos) << log;
    }
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"Meta-1", "Meta-0"}));
  SetActiveGnomeVirtualMonitors({});
}

// While the stream runs, the engine's Wayland input reaches the daemon as "in" requests; after
// it, the channel is gone.
TEST_F(StreamTest, InputGoesToTheDaemonOnlyWhileTheStreamRuns) {
  SetGnomeVDDDaemonProgram(
      "import json, sys\nprint(json.dumps({'ok': True, 'count': 0, 'monitors': []}), "
      "flush=True)\nfor line in sys.stdin:\n    req = json.loads(line)\n"
      "    if req['cmd'] == 'in':\n        open('" +
      dir_ +
      "/in', 'a').write(req['line'] + '\\n')\n        open('" +
      dir_ +
      "/to', 'a').write(req.get('connector', '-') + '\\n')\n    else:\n"
      "        print(json.dumps({'ok': True, 'count': 0, 'monitors': []}), flush=True)\n");
  {
    std::lock_guard op(VddOperationMutex());
    ASSERT_EQ(FailureText(CallGnomeVDDDaemonLocked({{"cmd", "status"}})), std::nullopt);
  }
  NativeEngine engine({});
  // The fake helper waits until the test has sent its input.
  Fake("while not os.path.exists('" + dir_ + "/go'):\n    time.sleep(0.01)\n" +
       "sys.stdout.buffer.write(" + kUnits + ")\n");
  std::jthread sender([&] {
    for (int i = 0; i < 500 && !engine.activeWaylandInput(); ++i) std::this_thread::sleep_for(10ms);
    if (auto in = engine.activeWaylandInput()) {
      in->send("M 0.5 0.25");
      in->send("B 272 1");
      in->send("B 272 1\nK 65 1");  // not a line of the grammar: never sent
    }
    std::ofstream(dir_ + "/go") << "";
  });
  std::stop_source ctx;
  EXPECT_EQ(FailureText(Run(ctx.get_token(), "Meta-1", 640, 480, {}, &engine)), std::nullopt);
  sender.join();
  EXPECT_EQ(engine.activeWaylandInput(), nullptr);
  {
    std::lock_guard op(VddOperationMutex());
    ASSERT_EQ(FailureText(CallGnomeVDDDaemonLocked({{"cmd", "status"}})), std::nullopt);
  }
  EXPECT_EQ(Read("in"), "M 0.5 0.25\nB 272 1\n");
  // For the monitor being streamed, not whichever the daemon made last.
  EXPECT_EQ(Read("to"), "Meta-1\nMeta-1\n");
}

}  // namespace
}  // namespace qrc
