#include "engine/monitors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "base/json_write.h"
#include "engine/engine_linux.h"
#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;
using testing::TestData;

TEST(MonitorParsers, Hyprland) {
  EXPECT_EQ(
      parseHyprlandJSON(testing::ReadTestData("hyprctl_two_second_focused.json")),
      (std::vector<MonitorInfo>{makeMonitor(0, "DP-1", 0, 0, 3840, 2160, 60, true),
                                makeMonitor(1, "HEADLESS-2", 2560, -120, 1920, 1080, 60, true)}));
  EXPECT_EQ(parseHyprlandJSON(testing::ReadTestData("hyprctl_first_focused.json")),
            (std::vector<MonitorInfo>{makeMonitor(0, "eDP-1", 0, 0, 2880, 1800, 120, true),
                                      makeMonitor(1, "HDMI-A-1", 2880, 0, 1920, 1080, 75, false)}));
  for (const char* bad : {"", "{}", "[]", "not json", R"([{"name": 5}])", R"([{"width": 1.5}])"}) {
    EXPECT_TRUE(parseHyprlandJSON(bad).empty()) << bad;
  }
}

TEST(MonitorParsers, GnomeGdctl) {
  // Transform 90 exchanges the sides; a connector without a mode of at least 320x240 gets
  // 1920x1080 at 60 Hz; a mirrored logical monitor gives one monitor per connector.
  EXPECT_EQ(parseGdctlText(testing::ReadTestData("gdctl_show.txt")),
            (std::vector<MonitorInfo>{makeMonitor(0, "DP-1", 0, 0, 1440, 2560, 60, true),
                                      makeMonitor(1, "HDMI-1", 1440, -200, 1920, 1080, 60, false),
                                      makeMonitor(2, "Meta-0", 1440, -200, 1280, 720, 60, false),
                                      makeMonitor(3, "Meta-1", 3360, 0, 1080, 1920, 75, true)}));
  EXPECT_TRUE(parseGdctlText("").empty());
}

TEST(MonitorParsers, WlrRandr) {
  EXPECT_EQ(
      parseWlrRandrJSON(testing::ReadTestData("wlr_randr.json")),
      (std::vector<MonitorInfo>{makeMonitor(0, "HEADLESS-1", 0, 0, 1920, 1080, 60, true),
                                makeMonitor(1, "HEADLESS-3", 1920, 40, 1920, 1080, 60, false),
                                makeMonitor(2, "HEADLESS-4", -1024, 0, 1024, 768, 60, false)}));
  EXPECT_TRUE(parseWlrRandrJSON("wlr-randr: unrecognized option").empty());
}

TEST(MonitorParsers, Xrandr) {
  const auto query = testing::ReadTestData("xrandr_query_dummy.txt");
  // --listmonitors wins; rates come from --query (59.94 rounds to 60).
  EXPECT_EQ(parseXrandrText(query, testing::ReadTestData("xrandr_listmonitors_dummy.txt")),
            (std::vector<MonitorInfo>{makeMonitor(0, "DUMMY0", 0, 0, 1920, 1080, 60, true),
                                      makeMonitor(1, "DUMMY1", 1920, 0, 1280, 720, 60, false)}));
  // Monitors defined without the "+" mark do not match: the --query outputs stand in.
  EXPECT_EQ(parseXrandrText(query, testing::ReadTestData("xrandr_listmonitors_setmonitor.txt")),
            (std::vector<MonitorInfo>{makeMonitor(0, "DUMMY0", 0, 0, 1920, 1080, 60, true),
                                      makeMonitor(1, "DUMMY1", 1920, 0, 1280, 720, 60, false)}));
  // A marked rate below 15 is ignored (Xvfb prints 0.00).
  EXPECT_EQ(parseXrandrText(testing::ReadTestData("xrandr_query_xvfb.txt"), std::nullopt),
            (std::vector<MonitorInfo>{makeMonitor(0, "screen", 0, 0, 1920, 1080, 60, true)}));
  EXPECT_EQ(
      parseXrandrText("HDMI-1 connected 2560x1440+0+0\n   2560x1440   143.97*+\n", std::nullopt)[0]
          .Hz,
      144);
  EXPECT_TRUE(parseXrandrText(std::nullopt, std::nullopt).empty());
}

TEST(MonitorInfoJSON, LogicalSizesOnlyWhenSet) {
  auto m = makeMonitor(0, "A", 1, 2, 3, 4, 60, true);
  EXPECT_EQ(
      *EncodeJSON(ToJSON(m)),
      R"({"height":4,"hz":60,"index":0,"left":1,"name":"A","primary":true,"top":2,"width":3})");
  m.LogicalWidth = 7;
  EXPECT_TRUE(ToJSON(m).contains("logical_width"));
  EXPECT_FALSE(ToJSON(m).contains("logical_height"));
}

class SourceChoice : public ::testing::Test {
 protected:
  FakeTools tools_{/*keepPath=*/false};
  ScopedEnv hypr_{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(SourceChoice, NoToolGivesTheStandIn) {
  EXPECT_EQ(listMonitorsFromTools(), std::vector<MonitorInfo>{fallbackMonitor()});
  EXPECT_EQ(fallbackMonitor(), makeMonitor(0, "DISPLAY0", 0, 0, 1920, 1080, 60, true));
}

TEST_F(SourceChoice, OrderHyprlandGnomeWlrootsXrandr) {
  tools_.AddFromData("hyprctl", "hyprctl_first_focused.json");
  tools_.AddFromData("gdctl", "gdctl_show.txt");
  tools_.AddFromData("wlr-randr", "wlr_randr.json");
  tools_.AddScript("xrandr", "case \"$1\" in --query) /bin/cat '" +
                                 TestData("xrandr_query_dummy.txt") + "';; *) /bin/cat '" +
                                 TestData("xrandr_listmonitors_dummy.txt") + "';; esac");
  EXPECT_EQ(listMonitorsFromTools()[0].Name, "DUMMY0");  // X11: only xrandr is asked
  EXPECT_EQ(tools_.Calls("gdctl"), 0);
  {
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-1");
    EXPECT_EQ(listMonitorsFromTools()[0].Name, "DP-1");
    ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", "abc");
    EXPECT_EQ(listMonitorsFromTools()[0].Name, "eDP-1");
  }
  {
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-1");
    tools_.Add("gdctl", "", 1);  // fails: wlroots is next
    EXPECT_EQ(listMonitorsFromTools()[0].Name, "HEADLESS-1");
    tools_.Add("wlr-randr", "not json");  // fails too: xrandr, whatever the session
    EXPECT_EQ(listMonitorsFromTools()[0].Name, "DUMMY0");
  }
}

// A tool that never answers fails at its deadline, with whatever it started, and the next
// source is asked; a hung xrandr is asked once, not once per question.
TEST_F(SourceChoice, AHungToolFailsAtItsDeadline) {
  using namespace std::chrono_literals;
  testing::ScopedToolDeadline deadline(300ms);
  struct Case {
    const char* hung;
    bool hyprland, wayland;
    const char* want;
  } cases[] = {
      {"hyprctl", true, false, "DUMMY0"},
      {"gdctl", false, true, "HEADLESS-1"},
      {"wlr-randr", false, true, "DUMMY0"},
      {"xrandr", false, false, "DISPLAY0"},
  };
  for (const auto& c : cases) {
    FakeTools tools(/*keepPath=*/false);
    tools.AddFromData("hyprctl", "hyprctl_first_focused.json");
    tools.Add("gdctl", "", 1);
    tools.AddFromData("wlr-randr", "wlr_randr.json");
    tools.AddScript("xrandr", "case \"$1\" in --query) /bin/cat '" +
                                  TestData("xrandr_query_dummy.txt") + "';; *) /bin/cat '" +
                                  TestData("xrandr_listmonitors_dummy.txt") + "';; esac");
    tools.AddHung(c.hung);
    ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", c.hyprland ? std::optional("sig") : std::nullopt);
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland ? std::optional("wayland-1") : std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    const auto list = listMonitorsFromTools();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.hung;
    EXPECT_EQ(list[0].Name, c.want) << c.hung;
    EXPECT_EQ(tools.Calls(c.hung), 1) << c.hung;
  }
}

TEST_F(SourceChoice, EngineCachesForAWhileAndInvalidates) {
  tools_.AddScript("xrandr", "case \"$1\" in --query) /bin/cat '" +
                                 TestData("xrandr_query_dummy.txt") + "';; esac");
  NativeEngine engine({});
  EXPECT_EQ(engine.ListMonitors().size(), 2u);
  EXPECT_EQ(engine.ListMonitors().size(), 2u);
  EXPECT_EQ(tools_.Calls("xrandr"), 2);  // one listing: --query and --listmonitors
  engine.invalidateMonitorCache();
  engine.ListMonitors();
  EXPECT_EQ(tools_.Calls("xrandr"), 4);
}

// Callers that miss the cache at the same moment share one listing (one --query and one
// --listmonitors), as a burst of pings or pointer events at the cache's expiry does.
TEST_F(SourceChoice, ConcurrentMissesShareOneListing) {
  tools_.AddScript("xrandr", "/bin/sleep 0.3\ncase \"$1\" in --query) /bin/cat '" +
                                 TestData("xrandr_query_dummy.txt") + "';; esac");
  NativeEngine engine({});
  constexpr int kCallers = 8;
  std::latch go(kCallers);
  std::vector<std::size_t> sizes(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      sizes[i] = engine.ListMonitors().size();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(tools_.Calls("xrandr"), 2);
  for (auto n : sizes) EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace qrc
