// Monitor enumeration against real X servers and the real xrandr.
#include <gtest/gtest.h>

#include "engine/engine_linux.h"
#include "engine/tests/desktop_servers.h"
#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using testing::ScopedEnv;
using testing::XServer;

// parseXrandrMonitors() is called directly, so no other source can answer. DISPLAY has to name the
// private server first, because xrandr finds its server through that variable.
TEST(MonitorsOnRealX, XvfbScreenAndSetMonitorFallback) {
  auto x = XServer::Xvfb(1600, 900);
  if (!x) GTEST_SKIP() << "Xvfb unavailable";
  ScopedEnv d("DISPLAY", x->Display());
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  auto list = parseXrandrMonitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "screen");
  EXPECT_EQ(list[0].Width, 1600);
  EXPECT_EQ(list[0].Height, 900);
  // Xvfb prints a rate of 0.00, which is under the accepted minimum of 15, so 60 is what the list
  // carries.
  EXPECT_EQ(list[0].Hz, 60);
  // Monitors made with --setmonitor lack the "+" mark: the --query output stands in.
  testing::Run("xrandr", {"--setmonitor", "LEFT", "800/211x900/238+0+0", "screen"});
  testing::Run("xrandr", {"--setmonitor", "RIGHT", "800/211x900/238+800+0", "none"});
  list = parseXrandrMonitors();
  // Two monitors have been defined by now, yet one entry is expected: the whole screen as --query
  // reports it, not the LEFT and RIGHT halves.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "screen");
}

TEST(MonitorsOnRealX, XorgDummyMonitorsSideBySide) {
  auto x = XServer::XorgDummy();
  if (!x) GTEST_SKIP() << "Xorg with the dummy driver unavailable";
  ScopedEnv d("DISPLAY", x->Display());
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  testing::Run("xrandr", {"--output", "DUMMY0", "--mode", "1920x1080", "--primary"});
  // xrandr sets a mode on an output only if the output already lists it, so 1280x720 is added to
  // DUMMY1 before the next call selects it.
  testing::Run("xrandr", {"--addmode", "DUMMY1", "1280x720"});
  testing::Run("xrandr", {"--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"});
  NativeEngine engine({});
  const auto list = engine.ListMonitors();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "DUMMY0");
  EXPECT_EQ(list[0].Width, 1920);
  EXPECT_TRUE(list[0].Primary);
  EXPECT_EQ(list[1].Name, "DUMMY1");
  // DUMMY0 is 1920 wide and starts at 0, so --right-of puts the left edge of DUMMY1 at 0 + 1920.
  EXPECT_EQ(list[1].Left, 1920);
  EXPECT_EQ(list[1].Top, 0);
  EXPECT_EQ(list[1].Width, 1280);
  EXPECT_EQ(list[1].Height, 720);
  EXPECT_FALSE(list[1].Primary);
  EXPECT_EQ(list[1].Hz, 60);
}

}  // namespace
}  // namespace qrc
