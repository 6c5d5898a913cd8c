#include "engine/monitors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/json_write.h"
#include "engine/engine_linux.h"
#include "engine/internal/monitors.h"
#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;
using testing::TestData;

// Both entries of the first list are primary: the one at index 0 and HEADLESS-2. Code that reads
// the list must therefore not count on a single primary.
TEST(MonitorParsers, Hyprland) {
  EXPECT_EQ(
      parseHyprlandJSON(testing::ReadTestData("hyprctl_two_second_focused.json")),
      (std::vector<MonitorInfo>{MakeMonitor(0, "DP-1", 0, 0, 3840, 2160, 60, true),
                                MakeMonitor(1, "HEADLESS-2", 2560, -120, 1920, 1080, 60, true)}));
  EXPECT_EQ(parseHyprlandJSON(testing::ReadTestData("hyprctl_first_focused.json")),
            (std::vector<MonitorInfo>{MakeMonitor(0, "eDP-1", 0, 0, 2880, 1800, 120, true),
                                      MakeMonitor(1, "HDMI-A-1", 2880, 0, 1920, 1080, 75, false)}));
  // Input that does not parse, has the wrong shape or holds a value of the wrong type, such as a
  // number for the name or a fractional width, gives an empty list and no exception.
  for (const char* bad : {"", "{}", "[]", "not json", R"([{"name": 5}])", R"([{"width": 1.5}])"}) {
    EXPECT_TRUE(parseHyprlandJSON(bad).empty()) << bad;
  }
}

// DP-1 comes out as 1440x2560, a 2560x1440 mode turned on its side. HDMI-1 and Meta-0 share the
// corner (1440, -200) because they mirror each other, but keep their own sizes.
TEST(MonitorParsers, GnomeGdctl) {
  // Transform 90 exchanges the sides; a connector without a mode of at least 320x240 gets
  // 1920x1080 at 60 Hz; a mirrored logical monitor gives one monitor per connector.
  EXPECT_EQ(parseGdctlText(testing::ReadTestData("gdctl_show.txt")),
            (std::vector<MonitorInfo>{MakeMonitor(0, "DP-1", 0, 0, 1440, 2560, 60, true),
                                      MakeMonitor(1, "HDMI-1", 1440, -200, 1920, 1080, 60, false),
                                      MakeMonitor(2, "Meta-0", 1440, -200, 1280, 720, 60, false),
                                      MakeMonitor(3, "Meta-1", 3360, 0, 1080, 1920, 75, true)}));
  EXPECT_TRUE(parseGdctlText("").empty());
}

// Indexes count the entries that are listed, without gaps, so HEADLESS-3 gets 1 whatever its name
// says. A corner left of the origin, such as -1024, is kept.
TEST(MonitorParsers, WlrRandr) {
  EXPECT_EQ(
      parseWlrRandrJSON(testing::ReadTestData("wlr_randr.json")),
      (std::vector<MonitorInfo>{MakeMonitor(0, "HEADLESS-1", 0, 0, 1920, 1080, 60, true),
                                MakeMonitor(1, "HEADLESS-3", 1920, 40, 1920, 1080, 60, false),
                                MakeMonitor(2, "HEADLESS-4", -1024, 0, 1024, 768, 60, false)}));
  // An old or foreign tool may print an error text where JSON is expected; the empty result lets
  // the next source be tried.
  EXPECT_TRUE(parseWlrRandrJSON("wlr-randr: unrecognized option").empty());
}

TEST(MonitorParsers, Xrandr) {
  const auto query = testing::ReadTestData("xrandr_query_dummy.txt");
  // --listmonitors wins; rates come from --query (59.94 rounds to 60).
  EXPECT_EQ(parseXrandrText(query, testing::ReadTestData("xrandr_listmonitors_dummy.txt")),
            (std::vector<MonitorInfo>{MakeMonitor(0, "DUMMY0", 0, 0, 1920, 1080, 60, true),
                                      MakeMonitor(1, "DUMMY1", 1920, 0, 1280, 720, 60, false)}));
  // Monitors defined without the "+" mark do not match: the --query outputs stand in.
  EXPECT_EQ(parseXrandrText(query, testing::ReadTestData("xrandr_listmonitors_setmonitor.txt")),
            (std::vector<MonitorInfo>{MakeMonitor(0, "DUMMY0", 0, 0, 1920, 1080, 60, true),
                                      MakeMonitor(1, "DUMMY1", 1920, 0, 1280, 720, 60, false)}));
  // A marked rate below 15 is ignored (Xvfb prints 0.00).
  EXPECT_EQ(parseXrandrText(testing::ReadTestData("xrandr_query_xvfb.txt"), std::nullopt),
            (std::vector<MonitorInfo>{MakeMonitor(0, "screen", 0, 0, 1920, 1080, 60, true)}));
  // With no --listmonitors text the geometry comes from the "connected" line and the rate from the
  // mode marked with "*": 143.97 rounds to 144.
  EXPECT_EQ(
      parseXrandrText("HDMI-1 connected 2560x1440+0+0\n   2560x1440   143.97*+\n", std::nullopt)[0]
          .Hz,
      144);
  EXPECT_TRUE(parseXrandrText(std::nullopt, std::nullopt).empty());
}

// Whatever a tool prints, a listed monitor has a size and a place that pointer arithmetic and
// the grab's arguments can take (no side of 0 or less, none past kMaxMonitorSide, no corner
// past kMaxMonitorOffset) and a rate; the others are dropped and the rest renumbered. Found by
// fuzzing (tool_output): an offset of 2^62 or a width of INT64_MIN reached the pixel sums.
TEST(MonitorParsers, GeometryOutsideTheDesktopIsDropped) {
  // The rate of 60 is not compared below. The survivors are given odd rates on purpose, and a bad
  // rate must cost a monitor its rate, not its place in the list.
  const MonitorInfo good = MakeMonitor(0, "OK-1", 10, 20, 1280, 720, 60, false);
  // The numbers are passed as text so that values beyond the range of int can be written into the
  // JSON as they stand. The y of 20 is fixed to match the good monitor.
  const auto hypr = [](std::string name, std::string w, std::string h, std::string x,
                       std::string rate) {
    return R"({"name":")" + name + R"(","width":)" + w + R"(,"height":)" + h + R"(,"x":)" + x +
           R"(,"y":20,"refreshRate":)" + rate + R"(,"focused":false})";
  };
  // In each case the bad entries come before OK-1, so OK-1 can have index 0 only if the survivors
  // are renumbered after the drop. With hyprctl, for example, three entries go (width 0, width
  // INT64_MIN, x of 2^62) and the fourth moves from 3 to 0.
  struct Case {
    const char* name;
    std::vector<MonitorInfo> got;
  } cases[] = {
      {"hyprctl", parseHyprlandJSON("[" + hypr("W0", "0", "720", "10", "60") + "," +
                                    hypr("WMIN", "-9223372036854775808", "720", "10", "60") + "," +
                                    hypr("FAR", "1280", "720", "4611686018427387904", "60") + "," +
                                    hypr("OK-1", "1280", "720", "10", "1e300") + "]")},
      {"wlr-randr", parseWlrRandrJSON(R"([
          {"name":"BIG","enabled":true,"position":{"x":0,"y":0},
           "modes":[{"width":70000,"height":720,"refresh":60,"current":true}]},
          {"name":"OK-1","enabled":true,"position":{"x":10,"y":20},
           "modes":[{"width":1280,"height":720,"refresh":0.2,"current":true}]}])")},
      {"xrandr --listmonitors",
       parseXrandrText(std::nullopt,
                       "Monitors: 2\n 0: +*NEG 1280/1x720/1+-9999999+0  NEG\n"
                       " 1: +OK-1 1280/1x720/1+10+20  OK-1\n")},
      {"xrandr --query",
       parseXrandrText("ZERO connected 0x0+0+0\nOK-1 connected 1280x720+10+20\n", std::nullopt)},
      {"gdctl", parseGdctlText("Monitors:\n  Monitor OK-1 (x)\n      1280x720@60\n"
                               "Logical monitors:\n  Logical monitor #1:\n"
                               "    Position: (99999999, 0)\n"
                               "    \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 FAR-1\n"
                               "  Logical monitor #2:\n    Position: (10, 20)\n"
                               "    \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 OK-1\n")},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT: the checks below read got[0], which an empty list does not have.
    ASSERT_EQ(c.got.size(), 1u) << c.name;
    EXPECT_EQ(c.got[0].Name, good.Name) << c.name;
    EXPECT_EQ(c.got[0].Index, 0) << c.name;
    EXPECT_EQ(std::tie(c.got[0].Left, c.got[0].Top, c.got[0].Width, c.got[0].Height),
              std::tie(good.Left, good.Top, good.Width, good.Height))
        << c.name;
    // OK-1 reports 1e300 through hyprctl, 0.2 through wlr-randr and no rate at all through xrandr,
    // and must still end up with a rate that can be divided by.
    EXPECT_GE(c.got[0].Hz, 1) << c.name;
  }
  // Converting a double outside the range of the integer type is undefined in C++, so huge values
  // and NaN have to be caught before the conversion. They give 0, which stands for no usable rate.
  EXPECT_EQ(roundRate(1e300), 0);
  EXPECT_EQ(roundRate(std::nan("")), 0);
  EXPECT_EQ(roundRate(59.94), 60);
}

// The whole string is compared, so an extra key such as a logical size of 0 would fail the test.
// The two logical sizes are independent: setting the width does not bring the height into the
// output.
TEST(MonitorInfoJSON, LogicalSizesOnlyWhenSet) {
  auto m = MakeMonitor(0, "A", 1, 2, 3, 4, 60, true);
  EXPECT_EQ(
      *EncodeJSON(ToJSON(m)),
      R"({"height":4,"hz":60,"index":0,"left":1,"name":"A","primary":true,"top":2,"width":3})");
  m.LogicalWidth = 7;
  EXPECT_TRUE(ToJSON(m).contains("logical_width"));
  EXPECT_FALSE(ToJSON(m).contains("logical_height"));
}

// Each test starts as a plain X11 session: both session variables are unset and the tools
// installed on the machine are kept out. That is why the fake scripts call /bin/cat and /bin/sleep
// by full path. A test that needs Wayland or Hyprland sets the variable in an inner scope, which
// restores it at its end.
class SourceChoice : public ::testing::Test {
 protected:
  FakeTools tools_{/*keepPath=*/false};
  ScopedEnv hypr_{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(SourceChoice, NoToolGivesTheStandIn) {
  // The list is not empty even when every source fails, which is why the tests below can read
  // element 0 directly.
  EXPECT_EQ(ListMonitorsFromTools(), std::vector<MonitorInfo>{fallbackMonitor()});
  EXPECT_EQ(fallbackMonitor(), MakeMonitor(0, "DISPLAY0", 0, 0, 1920, 1080, 60, true));
}

TEST_F(SourceChoice, OrderHyprlandGnomeWlrootsXrandr) {
  tools_.AddFromData("hyprctl", "hyprctl_first_focused.json");
  tools_.AddFromData("gdctl", "gdctl_show.txt");
  tools_.AddFromData("wlr-randr", "wlr_randr.json");
  // One listing asks xrandr two questions, so the fake looks at its first argument: --query gets
  // the outputs, anything else the monitor list.
  tools_.AddScript("xrandr", "case \"$1\" in --query) /bin/cat '" +
                                 TestData("xrandr_query_dummy.txt") + "';; *) /bin/cat '" +
                                 TestData("xrandr_listmonitors_dummy.txt") + "';; esac");
  EXPECT_EQ(ListMonitorsFromTools()[0].Name, "DUMMY0");  // X11: only xrandr is asked
  // gdctl is installed and would answer; it is not even started, because WAYLAND_DISPLAY is unset.
  EXPECT_EQ(tools_.Calls("gdctl"), 0);
  {
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-1");
    EXPECT_EQ(ListMonitorsFromTools()[0].Name, "DP-1");
    // Both variables are set now, and Hyprland goes first: eDP-1 comes from hyprctl, where gdctl
    // gave DP-1 one line earlier.
    ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", "abc");
    EXPECT_EQ(ListMonitorsFromTools()[0].Name, "eDP-1");
  }
  {
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-1");
    tools_.Add("gdctl", "", 1);  // fails: wlroots is next
    EXPECT_EQ(ListMonitorsFromTools()[0].Name, "HEADLESS-1");
    tools_.Add("wlr-randr", "not json");  // fails too: xrandr, whatever the session
    EXPECT_EQ(ListMonitorsFromTools()[0].Name, "DUMMY0");
  }
}

// A tool that never answers fails at its deadline, with whatever it started, and the next
// source is asked; a hung xrandr is asked once, not once per question.
TEST_F(SourceChoice, AHungToolFailsAtItsDeadline) {
  using namespace std::chrono_literals;
  // Short enough that waiting for a hung tool fits well inside the 2 s limit checked below.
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
    // A fresh set per case, hiding the fixture's, so that a tool hung in one case answers again in
    // the next.
    FakeTools tools(/*keepPath=*/false);
    tools.AddFromData("hyprctl", "hyprctl_first_focused.json");
    tools.Add("gdctl", "", 1);
    tools.AddFromData("wlr-randr", "wlr_randr.json");
    tools.AddScript("xrandr", "case \"$1\" in --query) /bin/cat '" +
                                  TestData("xrandr_query_dummy.txt") + "';; *) /bin/cat '" +
                                  TestData("xrandr_listmonitors_dummy.txt") + "';; esac");
    // Comes after the working fakes because it has to take the place of the one with the same
    // name.
    tools.AddHung(c.hung);
    ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", c.hyprland ? std::optional("sig") : std::nullopt);
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland ? std::optional("wayland-1") : std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    const auto list = ListMonitorsFromTools();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.hung;
    EXPECT_EQ(list[0].Name, c.want) << c.hung;
    // The time limit alone would not show a second question to a hung xrandr: two deadlines make
    // 600 ms, still under 2 s. The call count does.
    EXPECT_EQ(tools.Calls(c.hung), 1) << c.hung;
  }
}

TEST_F(SourceChoice, EngineCachesForAWhileAndInvalidates) {
  // The script prints nothing for --listmonitors, so the two monitors come from the --query
  // outputs.
  tools_.AddScript("xrandr", "case \"$1\" in --query) /bin/cat '" +
                                 TestData("xrandr_query_dummy.txt") + "';; esac");
  NativeEngine engine({});
  EXPECT_EQ(engine.ListMonitors().size(), 2u);
  EXPECT_EQ(engine.ListMonitors().size(), 2u);
  // Two calls of ListMonitors() but one listing of two xrandr runs: the second was answered from
  // the cache.
  EXPECT_EQ(tools_.Calls("xrandr"), 2);  // one listing: --query and --listmonitors
  engine.invalidateMonitorCache();
  engine.ListMonitors();
  EXPECT_EQ(tools_.Calls("xrandr"), 4);
}

// Callers that miss the cache at the same moment share one listing (one --query and one
// --listmonitors), as a burst of pings or pointer events at the cache's expiry does.
TEST_F(SourceChoice, ConcurrentMissesShareOneListing) {
  // The sleep keeps the first listing under way long enough for the other callers to arrive while
  // it runs.
  tools_.AddScript("xrandr", "/bin/sleep 0.3\ncase \"$1\" in --query) /bin/cat '" +
                                 TestData("xrandr_query_dummy.txt") + "';; esac");
  NativeEngine engine({});
  constexpr int kCallers = 8;
  // Holds the threads until all eight are started, so that they miss the cache together and not
  // one after another.
  std::latch go(kCallers);
  std::vector<std::size_t> sizes(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      // Each thread writes its own element and the vector is read after the joins, so no lock is
      // needed.
      sizes[i] = engine.ListMonitors().size();
    });
  }
  for (auto& t : callers) t.join();
  // Without sharing, eight callers would run xrandr 16 times.
  EXPECT_EQ(tools_.Calls("xrandr"), 2);
  for (auto n : sizes) EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace qrc
