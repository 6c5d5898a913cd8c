#include "vdd/vdd_count.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/tests/status_text.h"
#include "engine/tests/desktop_servers.h"
#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;

TEST(DesiredMode, Normalised) {
  struct Case {
    std::int64_t w, h;
    bool portrait;
    DesiredVDDMode want;
  } cases[] = {
      {0, 0, true, {1080, 1920, true}},         {5000, 1001, false, {3840, 1000, false}},
      {300, 400, true, {640, 480, true}},       {1080, 1920, false, {1920, 1080, false}},
      {1921, 1081, false, {1920, 1080, false}}, {-5, 900, false, {1920, 1080, false}},
  };
  for (const auto& c : cases) {
    SetVirtualDisplayDesiredMode(c.w, c.h, c.portrait);
    EXPECT_EQ(getDesiredVDDMode(), c.want) << c.w << "x" << c.h;
  }
}

class CountTest : public ::testing::Test {
 protected:
  CountTest() {
    setVDDSettleTimes({std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                       std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    setVKMSModulePath(tools_.Dir() + "/no-vkms");
  }
  ~CountTest() override {
    setVDDSettleTimes({});
    setVKMSModulePath("/sys/module/vkms");
  }
  std::vector<std::string> Log() {
    std::ifstream in(tools_.Dir() + "/log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  FakeTools tools_{/*keepPath=*/false};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv type_{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv hypr_{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt};
  ScopedEnv sway_{"SWAYSOCK", std::nullopt};
};

TEST_F(CountTest, X11VirtualOutputsLineUpRightOfThePrimary) {
  tools_.AddScript("xrandr", "echo \"$@\" >> '" + tools_.Dir() +
                                 "/log'\n"
                                 "[ \"$1\" = --query ] && printf 'eDP-1 connected primary "
                                 "1920x1080+0+0\\nVIRTUAL3 connected 1920x1080+1920+0\\n"
                                 "VIRTUAL1 disconnected\\nVIRTUAL2 disconnected\\n'\nexit 0");
  auto r = SetVirtualDisplayCount(2, nullptr);
  EXPECT_EQ(FailureText(r.change), std::nullopt);
  std::vector<std::string> changes;
  for (const auto& l : Log()) {
    if (l != "--query" && l != "--listmonitors") changes.push_back(l);
  }
  EXPECT_EQ(changes,
            (std::vector<std::string>{
                "--newmode Quelvor_1920x1080_60 173.00 1920 2048 2248 2576 1080 1083 1088 1120 "
                "-hsync +vsync",
                "--addmode VIRTUAL1 Quelvor_1920x1080_60",
                "--output VIRTUAL1 --mode Quelvor_1920x1080_60 --right-of eDP-1",
                "--addmode VIRTUAL2 Quelvor_1920x1080_60",
                "--output VIRTUAL2 --mode Quelvor_1920x1080_60 --right-of VIRTUAL1",
                "--output VIRTUAL3 --off"}));
  EXPECT_EQ(r.status.DriverName, "X11 Virtual Outputs (xrandr)");
}

TEST_F(CountTest, X11CountAboveWhatExistsAndFailures) {
  tools_.AddScript("xrandr", "echo \"$@\" >> '" + tools_.Dir() +
                                 "/log'\n"
                                 "case \"$1\" in --query) printf 'DP-1 connected 800x600+0+0\\n"
                                 "VIRTUAL1 disconnected\\nVIRTUAL2 disconnected\\n';;\n"
                                 "--output) [ \"$2\" = VIRTUAL2 ] && exit 3;; esac\nexit 0");
  auto r = SetVirtualDisplayCount(7, nullptr);
  EXPECT_EQ(FailureText(r.change), "xrandr enable VIRTUAL2 failed: exit status 3");
  tools_.AddScript("xrandr", "exit 1");
  r = SetVirtualDisplayCount(1, nullptr);
  EXPECT_EQ(
      FailureText(r.change),
      "no dynamic xrandr VIRTUAL outputs available; VKMS virtual display is managed by kernel");
}

// The status is cached for a moment; what a change returns, and what is read right after
// it, is never that cached answer.
TEST_F(CountTest, StatusAfterAChangeIsFresh) {
  const std::string on = tools_.Dir() + "/on";
  tools_.AddScript("xrandr",
                   "case \"$1\" in --query) printf 'eDP-1 connected primary "
                   "1920x1080+0+0\\n'; if [ -e '" +
                       on +
                       "' ]; then printf 'VIRTUAL1 "
                       "connected 1920x1080+1920+0\\n'; else printf 'VIRTUAL1 "
                       "disconnected\\n'; fi;;\n"
                       "--output) case \"$3\" in --mode) /bin/touch '" +
                       on + "';; --off) /bin/rm -f '" + on + "';; esac;; esac\nexit 0");
  invalidateVirtualDisplayStatus();
  EXPECT_EQ(DetectVirtualDisplayDriver(1).ConfiguredCount, 0);
  auto r = SetVirtualDisplayCount(1, nullptr);
  ASSERT_EQ(FailureText(r.change), std::nullopt);
  EXPECT_EQ(r.status.ConfiguredCount, 1);
  EXPECT_EQ(DetectVirtualDisplayDriver(2).ConfiguredCount, 1);
  r = SetVirtualDisplayCount(0, nullptr);
  EXPECT_EQ(r.status.ConfiguredCount, 0);
  EXPECT_EQ(DetectVirtualDisplayDriver(2).ConfiguredCount, 0);
}

// A change whose tool never answers fails at the tool's deadline and lets go of the lock.
TEST_F(CountTest, AHungToolFailsTheChangeAndReleasesTheLock) {
  using namespace std::chrono_literals;
  testing::ScopedToolDeadline deadline(300ms);
  tools_.AddScript("xrandr",
                   "case \"$1\" in --query) printf 'eDP-1 connected 800x600+0+0\\n"
                   "VIRTUAL1 disconnected\\n';;\n--output) /bin/sleep 30 & wait;; esac\nexit 0");
  const auto start = std::chrono::steady_clock::now();
  const auto r = SetVirtualDisplayCount(1, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(FailureText(r.change), "xrandr enable VIRTUAL1 failed: timed out");
  EXPECT_EQ(r.status.DriverName, "X11 Virtual Outputs (xrandr)");
  EXPECT_TRUE(TryLockVddOperations(1s).owns_lock());
}

TEST(OperationLock, TheShutdownWaitsForItAWhileAtMost) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    std::lock_guard op(VddOperationMutex());
    std::unique_lock lk(mu);
    held = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return release; });
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held; }));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TryLockVddOperations(200ms).owns_lock());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(TryLockVddOperations(200ms).owns_lock());
}

TEST_F(CountTest, SwayCreatesUpToFourAndUnplugsFromTheEnd) {
  ScopedEnv sock("SWAYSOCK", "/tmp/fake-sway");
  tools_.AddScript("swaymsg",
                   "echo \"$@\" >> '" + tools_.Dir() +
                       "/log'\n"
                       "[ \"$1\" = -t ] && echo '[{\"name\":\"HEADLESS-1\",\"active\":true},"
                       "{\"name\":\"HEADLESS-3\",\"active\":true},"
                       "{\"name\":\"HEADLESS-2\",\"active\":true}]'\nexit 0");
  auto r = SetVirtualDisplayCount(1, nullptr);
  EXPECT_EQ(FailureText(r.change), std::nullopt);
  auto log = Log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 3),
            (std::vector<std::string>{"output HEADLESS-3 unplug", "output HEADLESS-2 unplug"}));
  tools_.AddScript("swaymsg",
                   "echo \"$@\" >> '" + tools_.Dir() +
                       "/log2'\n"
                       "[ \"$1\" = -t ] && echo '[{\"name\":\"HEADLESS-1\",\"active\":true}]'\n"
                       "[ \"$1\" = create_output ] && [ -e '" +
                       tools_.Dir() + "/fail' ] && exit 1\nexit 0");
  r = SetVirtualDisplayCount(9, nullptr);
  std::ifstream in(tools_.Dir() + "/log2");
  int creates = 0;
  for (std::string l; std::getline(in, l);) creates += l == "create_output";
  EXPECT_EQ(creates, 3);
  std::ofstream(tools_.Dir() + "/fail") << "";
  r = SetVirtualDisplayCount(3, nullptr);
  EXPECT_EQ(FailureText(r.change), "swaymsg create_output failed: exit status 1");
  EXPECT_FALSE(ConfigureVirtualDisplayMode(2560, 1440, false, nullptr));
  EXPECT_EQ(getDesiredVDDMode(), (DesiredVDDMode{2560, 1440, false}));
}

TEST(RealSway, AddTwiceMakesTwoHeadlessOutputs) {
  auto sway = testing::SwayHeadless::Start();
  if (!sway) GTEST_SKIP() << "sway headless unavailable";
  ScopedEnv s("SWAYSOCK", sway->Socket());
  ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  ScopedEnv t("XDG_SESSION_TYPE", std::nullopt);
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  auto r = SetVirtualDisplayCount(2, nullptr);
  EXPECT_EQ(FailureText(r.change), std::nullopt);
  EXPECT_EQ(r.status.ConfiguredCount, 2);
  r = SetVirtualDisplayCount(9, nullptr);
  EXPECT_EQ(r.status.ConfiguredCount, 4);  // capped at four
  // Sway 1.7 cannot unplug: the failure is ignored and the outputs stay.
  r = SetVirtualDisplayCount(0, nullptr);
  EXPECT_EQ(FailureText(r.change), std::nullopt);
  EXPECT_EQ(DetectWaylandHeadlessBackend().second.size(), 4u);
}

}  // namespace
}  // namespace qrc
