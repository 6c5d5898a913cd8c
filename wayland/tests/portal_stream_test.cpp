#include "wayland/portal_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/tests/status_text.h"
#include "engine/engine_linux.h"

namespace qrc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CaptureRecord record(std::int64_t w, std::int64_t h, std::int64_t maxW = 0, std::int64_t maxH = 0) {
  CaptureRecord r;
  r.monitor.Width = w;
  r.monitor.Height = h;
  r.cfg.MaxW = maxW;
  r.cfg.MaxH = maxH;
  return r;
}

TEST(PortalStreamRequest, SizeLimitsRateAndBitrate) {
  struct Case {
    CaptureRecord rec;
    std::int64_t w, h;
  } cases[] = {
      {record(1920, 1080, 1280, 0), 1920, 1080},  // a limit counts only with both set
      {record(1920, 1080, 1280, 1080), 1280, 1080},
      {record(1920, 1080, 4000, 720), 1920, 720},  // each side on its own
      {record(0, 0), 1920, 1080},
      {record(319, 600), 1920, 600},
      {record(1367, 769), 1366, 768},
      {record(1367, 769, 1001, 701), 1000, 700},
  };
  for (const auto& c : cases) {
    const PortalStreamRequest r = portalStreamRequest(c.rec);
    EXPECT_EQ(r.width, c.w) << c.rec.monitor.Width << "x" << c.rec.monitor.Height;
    EXPECT_EQ(r.height, c.h) << c.rec.monitor.Width << "x" << c.rec.monitor.Height;
  }
  CaptureRecord rec = record(1920, 1080);
  for (auto [fps, want] : {std::pair{1, 15}, {60, 60}, {500, 120}}) {
    rec.cfg.FPS = fps;
    EXPECT_EQ(portalStreamRequest(captureRecord(rec.monitor, rec.cfg)).fps, want);
  }
  for (auto [mbps, want] : {std::pair{0, 2000}, {15, 15000}, {1000, 80000}}) {
    rec.cfg.Bitrate = mbps;
    EXPECT_EQ(portalStreamRequest(captureRecord(rec.monitor, rec.cfg)).kbps, want);
  }
  EXPECT_EQ(portalHelperArgs({1280, 720, 30, 8000}, "/h/t.txt", true),
            (std::vector<std::string>{"1280", "720", "30", "8000", "/h/t.txt", "1"}));
  EXPECT_EQ(portalHelperArgs({1280, 720, 30, 8000}, "/h/t.txt", false).back(), "0");
}

TEST(PortalStreamRequest, TokenFileBelowTheHome) {
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(portalTokenFile(), "/home/someone/.quelvor_standalone/wayland_portal_token.txt");
  ::setenv("HOME", "/home/other", 1);
  EXPECT_EQ(portalTokenFile(), "/home/other/.quelvor_standalone/wayland_portal_token.txt");
  if (saved) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(HelperSizeFields, Table) {
  struct Case {
    const char* line;
    bool applied;
    std::uint32_t w, h;
  } cases[] = {
      {"[WaylandPortal] Active node=44 size=1080x1920 rd_input=True", true, 1080, 1920},
      {"[WaylandPortal] Encoded=1280x720 fps=60 bitrate=8000kbps", true, 1280, 720},
      {"[WaylandPortal] Active node=44 size=200x100 rd_input=True", false, 1, 1},  // too small
      {"size=320x240", true, 320, 240},
      {"size=319x240 size=640x480", true, 640, 480},       // every field is looked at
      {"Encoded=800x600 size=1024x768", true, 1024, 768},  // the last one wins
      {"size=1x2x3", false, 1, 1},
      {"size=640X480", false, 1, 1},
      {"size=+640x480", false, 1, 1},
      {"size=640x480px", false, 1, 1},
      {"size=99999999999999999999x480", false, 1, 1},
      {"size=100000x100000", false, 1, 1},
      {"mysize=640x480", false, 1, 1},  // a field that only contains the key
      {"size=\t1280x720", false, 1, 1},
      {"", false, 1, 1},
  };
  for (const auto& c : cases) {
    std::uint32_t w = 1, h = 1;
    EXPECT_EQ(applyHelperSizeFields(c.line, w, h), c.applied) << c.line;
    EXPECT_EQ(w, c.w) << c.line;
    EXPECT_EQ(h, c.h) << c.line;
  }
}

// ---- the run, with a stand-in helper program ----

// The helper program for these tests runs the scenario file it is given as its token file
// (the fifth argument): Python text with the helper's arguments in `args`.
constexpr std::string_view kStandIn =
    "import sys\nargs = sys.argv[1:]\nexec(open(args[4]).read())\n";

// Three H.264 access units with delimiters; the last stays in the framer, two come out.
constexpr char kUnits[] =
    "u = bytes([0,0,0,1,9,0xf0, 0,0,0,1,0x67,1,2, 0,0,0,1,0x68,3, 0,0,0,1,0x65,0x88,1,"
    "0,0,0,1,9,0xf0, 0,0,0,1,0x41,0x9a,2, 0,0,0,1,9,0xf0, 0,0,0,1,0x41,0x9a,3])\n";

class PortalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qrc-portal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (LookPath("gst-launch-1.0").empty()) GTEST_SKIP() << "gst-launch-1.0 missing";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string scenario(const std::string& text) {
    const fs::path p = dir_ / "scenario.py";
    std::ofstream(p) << text;
    return p.string();
  }

  struct Frame {
    std::size_t bytes;
    bool key;
    std::uint32_t w, h;
  };

  Status run(const std::string& text, std::stop_token ctx = {}, NativeEngine* engine = nullptr,
             const std::function<void()>& onFrame = {}, StreamControl* control = nullptr) {
    PortalStreamOptions o;
    o.programText = kStandIn;
    o.tokenFile = scenario(text);
    o.engine = engine;
    return runPortalStreamWith(
        ctx,
        [&](MediaBuffer unit, bool key, bool hevc, std::uint32_t w, std::uint32_t h) {
          EXPECT_FALSE(hevc);
          {
            std::lock_guard lk(mu_);
            frames_.push_back({unit.PayloadSize(), key, w, h});
          }
          if (onFrame) onFrame();
        },
        record(1920, 1080), o, control);
  }

  std::string file(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::mutex mu_;
  std::vector<Frame> frames_;
};

TEST_F(PortalRun, FramesCarryTheSizeTheHelperReports) {
  const Status err = run(std::string(kUnits) +
                         "import time, os\n"
                         "sys.stderr.write('[WaylandPortal] Active node=3 size=1080x1920 "
                         "rd_input=True\\n')\n"
                         "sys.stderr.write('[WaylandPortal] Encoded=540x960 fps=30\\n')\n"
                         "sys.stderr.flush()\n"
                         "time.sleep(0.3)\n"
                         "for i in range(4): os.write(1, u)\n");
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(frames_.size(), 11u);
  EXPECT_TRUE(frames_[0].key);
  EXPECT_EQ(frames_.back().w, 540u);
  EXPECT_EQ(frames_.back().h, 960u);
}

TEST_F(PortalRun, ErrorsWithoutFrames) {
  EXPECT_EQ(FailureText(run("sys.exit(3)\n")), "wayland portal capture failed: exit status 3");
  EXPECT_EQ(FailureText(run("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n")),
            "wayland portal capture failed: signal: 9");
  EXPECT_EQ(FailureText(run("sys.exit(0)\n")), "wayland portal produced no frames");
  // A stream that never completes a unit produced nothing either.
  EXPECT_EQ(FailureText(run("import os\nos.write(1, bytes([0,0,0,1,0x65,0x88]))\n")),
            "wayland portal produced no frames");
  EXPECT_TRUE(frames_.empty());
}

TEST_F(PortalRun, MissingToolsAreNamed) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);
  const Status err = run("sys.exit(0)\n");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(err.message(), "gst-launch-1.0 not installed");
}

TEST_F(PortalRun, InputChannelIsInstalledWhileTheStreamRunsAndRemovedAfter) {
  NativeEngine engine(NativeEngine::Tools{});
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ch = engine.activeWaylandInput()) {
        sent = ch->send("K 97 1") && ch->send("M 0.50000 0.25000");
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const Status err = run(std::string(kUnits) +
                             "import os\n"
                             "lines = [sys.stdin.readline(), sys.stdin.readline()]\n"
                             "open(os.path.join(os.path.dirname(args[4]), 'got'), 'w')"
                             ".write(''.join(lines))\n"
                             "os.write(1, u)\n",
                         {}, &engine);
  sender.join();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(sent);
  EXPECT_EQ(file("got"), "K 97 1\nM 0.50000 0.25000\n");
  EXPECT_EQ(engine.activeWaylandInput(), nullptr);
}

// Key requests and new rates share the input pipe with the input events, as command lines.
TEST_F(PortalRun, RequestsReachTheHelperBesideInputLines) {
  NativeEngine engine(NativeEngine::Tools{});
  StreamControl control;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ch = engine.activeWaylandInput()) {
        control.SetRate({5200, 0});
        sent = ch->send("K 97 1");
        // A command is not an input event: refused on the event side.
        EXPECT_FALSE(ch->send("key"));
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const Status err = run(std::string(kUnits) +
                             "import os\n"
                             "lines = sorted([sys.stdin.readline(), sys.stdin.readline()])\n"
                             "open(os.path.join(os.path.dirname(args[4]), 'got'), 'w')"
                             ".write(''.join(lines))\n"
                             "os.write(1, u)\n",
                         {}, &engine, {}, &control);
  sender.join();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(sent);
  EXPECT_EQ(file("got"), "K 97 1\nrate 5200 0\n");
}

TEST_F(PortalRun, AHelperThatReadsNoInputNeverHoldsTheSender) {
  NativeEngine engine(NativeEngine::Tools{});
  std::stop_source stop;
  std::atomic<int> refused{0};
  std::thread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::shared_ptr<waylandPortalInput> ch;
    while (!ch && std::chrono::steady_clock::now() < deadline) {
      ch = engine.activeWaylandInput();
      std::this_thread::sleep_for(5ms);
    }
    if (!ch) return;
    // Far more than a pipe holds: once it is full every send gives up after its short wait.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000 && refused < 20; ++i) {
      if (!ch->send("M 0.50000 0.50000")) ++refused;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stop.request_stop();
  });
  const Status err = run("import time\ntime.sleep(30)\n", stop.get_token(), &engine);
  sender.join();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_GE(refused, 20);
}

TEST_F(PortalRun, CancellingStopsTheWholeGroupAndIsNoError) {
  // The helper's encoder shares its output; one that ignores SIGTERM still goes.
  // Each child says when it is ready (its signal disposition set) by creating a file.
  const std::string children[] = {
      "['sh', '-c', 'touch \"$0\"; exec sleep 30', ready]",
      "[sys.executable, '-c', 'import signal, sys, time; signal.signal(signal.SIGTERM, "
      "signal.SIG_IGN); open(sys.argv[1], \"w\"); time.sleep(30)', ready]",
  };
  for (const std::string& child : children) {
    std::stop_source stop;
    fs::remove(dir_ / "ready");
    const auto start = std::chrono::steady_clock::now();
    const Status err =
        run(std::string(kUnits) +
                "import os, subprocess, time\n"
                "ready = os.path.join(os.path.dirname(args[4]), 'ready')\n"
                "child = subprocess.Popen(" +
                child +
                ")\n"
                "while not os.path.exists(ready): time.sleep(0.01)\n" +
                "open(os.path.join(os.path.dirname(args[4]), 'pid'), 'w').write(str(child.pid))\n"
                "while True:\n"
                "    os.write(1, u)\n"
                "    time.sleep(0.02)\n",
            stop.get_token(), nullptr, [&] { stop.request_stop(); });
    EXPECT_TRUE(err.ok()) << child << ": " << err.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << child;
    const pid_t pid = std::stoi(file("pid"));
    // Gone with the group (reaped by its parent's end, or a zombie for a moment).
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string p, comm, state;
      gone = !(stat >> p >> comm >> state) || state == "Z";
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << child;
  }
}

}  // namespace
}  // namespace qrc
