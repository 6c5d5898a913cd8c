/*
 * Checks how a compositor's display state becomes the engine's monitor list, first from a
 * hand-built state and then by querying buses that cannot answer. The conversion test needs no
 * desktop, while the query test changes the environment only within each loop pass.
 */
#include "engine/display_config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

DisplayConfigMonitor monitor(std::string connector, std::vector<DisplayConfigMode> modes,
                             std::string product = "Screen") {
  return {std::move(connector), std::move(product), std::move(modes)};
}

// Shaped like headless Mutter 43 with two virtual monitors, plus what a real desktop adds.
TEST(DisplayConfig, MonitorsAreTheLitConnectorsInLogicalOrder) {
  DisplayConfigState s;
  s.monitors = {
      monitor("Meta-0", {{"1280x720@60.000", 1280, 720, 60.0, true}}, "MetaVirtualMonitor"),
      monitor("Meta-1", {{"1024x768@15.000", 1024, 768, 15.0, true}}, "Virtual remote monitor"),
      monitor("HDMI-1", {{"1920x1080@50", 1920, 1080, 50.0, false},
                         {"1920x1080@59.94", 1920, 1080, 59.94, true}}),
      monitor("DP-2", {{"2560x1440@60", 2560, 1440, 60.0, true}}),  // off: in no logical monitor
      monitor("DP-3", {{"800x600@60", 800, 600, 60.0, false}}),     // no current mode
      monitor("DP-4", {{"bad", -5, 600, std::nan(""), true}}),
  };
  s.logical = {{0, 0, 1.0, 0, true, {"Meta-0"}},
               {1280, 0, 1.0, 0, false, {"Meta-1"}},
               {2304, -100, 2.0, 3, false, {"HDMI-1", "DP-3"}},
               {4000, 0, 1.0, 0, false, {"DP-4", "missing"}}};
  const auto list = monitorsFromDisplayConfig(s);
  // Logical order decides the indexes, and entries without a usable lit mode leave no gap. DP-3
  // shares a logical monitor with HDMI-1 but has no current mode, DP-4 has a negative width and a
  // NaN rate, and "missing" names no monitor.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], MakeMonitor(0, "Meta-0", 0, 0, 1280, 720, 60, true));
  EXPECT_EQ(list[1], MakeMonitor(1, "Meta-1", 1280, 0, 1024, 768, 15, false));
  // Rotated a quarter turn: upright.
  EXPECT_EQ(list[2], MakeMonitor(2, "HDMI-1", 2304, -100, 1080, 1920, 60, false));
}

TEST(DisplayConfig, NothingWithoutABusOrWithoutMutter) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
  } cases[] = {{"no socket", "unix:path=/nonexistent/qrc-bus"},
               {"not an address", "garbage"},
               {"unset, no runtime dir", std::nullopt}};
  for (const auto& c : cases) {
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.address);
    // With the address unset, this keeps a real session bus in the user's runtime directory from
    // being found and answering.
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queryDisplayConfigState(2000ms)) << c.name;
    // The 500 ms above the query's own 2000 ms limit is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << c.name;
  }
}

}  // namespace
}  // namespace qrc
