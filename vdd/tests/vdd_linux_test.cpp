#include "vdd/vdd_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "base/json_write.h"
#include "engine/tests/desktop_servers.h"
#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;
using testing::TestData;
using namespace std::chrono_literals;

// A desktop with nothing: no tools but the fakes a test adds, no session variables, no VKMS.
class Detect : public ::testing::Test {
 protected:
  Detect() { setVKMSModulePath(tools_.Dir() + "/no-vkms"); }
  ~Detect() override { setVKMSModulePath("/sys/module/vkms"); }
  FakeTools tools_{/*keepPath=*/false};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv type_{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv hypr_{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt};
  ScopedEnv sway_{"SWAYSOCK", std::nullopt};
  MutterProbe mutter_;
};

TEST_F(Detect, NothingAvailable) {
  const auto s = detectVirtualDisplayDriverWith(3, mutter_);
  // The record's own order, also inside a message whose keys are in byte order.
  EXPECT_EQ(*EncodeJSON(nlohmann::json{{"vdd", ToJSON(s)}, {"a", 1}}),
            R"({"a":1,"vdd":{"installed":false,"driver_name":"Linux Virtual Display",)"
            R"("pipe_ready":false,"configured_count":0,"monitors_total":3,"max_virtual_count":8,)"
            R"("download_url":"","can_auto_manage":false,"message":"Enable Linux Kernel VKMS or )"
            R"(install xserver-xorg-video-dummy to add virtual displays."}})");
}

TEST_F(Detect, GnomeMutterWhenTheProbeAnswersOnWayland) {
  tools_.Add("python3", "");
  tools_.Add("gst-launch-1.0", "");
  tools_.AddFromData("gdbus", "gdbus_mutter_screencast.txt");
  tools_.AddFromData("swaymsg", "swaymsg_outputs.json");
  ScopedEnv s("SWAYSOCK", "/tmp/sock");
  SetActiveGnomeVirtualMonitors({{"Meta-0", 44, 1920, 1080}});
  EXPECT_EQ(detectVirtualDisplayDriverWith(1, mutter_).DriverName,
            "Wayland Virtual Display (Sway)");  // not a Wayland session: GNOME is not asked
  ScopedEnv t("XDG_SESSION_TYPE", "wayland");
  const auto st = detectVirtualDisplayDriverWith(1, mutter_);
  EXPECT_EQ(st.DriverName, "GNOME Wayland Virtual Display");
  EXPECT_EQ(st.ConfiguredCount, 1);
  EXPECT_EQ(st.MaxVirtualCount, 4);
  EXPECT_TRUE(st.Installed && st.PipeReady && st.CanAutoManage);
  EXPECT_EQ(st.Message,
            "Ready to create and manage native virtual extended displays on GNOME Wayland.");
  detectVirtualDisplayDriverWith(1, mutter_);
  EXPECT_EQ(tools_.Calls("gdbus"), 1);  // asked once per process
  SetActiveGnomeVirtualMonitors({});

  MutterProbe failing;
  tools_.Add("gdbus", "no such service", 1);
  EXPECT_EQ(detectVirtualDisplayDriverWith(1, failing).DriverName,
            "Wayland Virtual Display (Sway)");
}

TEST_F(Detect, HeadlessCompositors) {
  tools_.Add("hyprctl", "{ not json");
  tools_.AddFromData("swaymsg", "swaymsg_outputs.json");
  ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  ScopedEnv s("SWAYSOCK", "/tmp/sock");
  // Invalid JSON from hyprctl falls through to sway; only the active headless output counts.
  auto [backend, names] = DetectWaylandHeadlessBackend();
  EXPECT_EQ(backend, "sway");
  EXPECT_EQ(names, std::vector<std::string>{"headless-1"});
  auto st = detectVirtualDisplayDriverWith(1, mutter_);
  EXPECT_EQ(st.ConfiguredCount, 1);
  EXPECT_EQ(st.MaxVirtualCount, 4);
  EXPECT_EQ(st.Message, "Ready to add or remove extended virtual displays dynamically on Wayland.");

  tools_.Add("hyprctl", R"([{"name":"HEADLESS-3"},{"name":"DP-1"},{"name":"headless-10"}])");
  std::tie(backend, names) = DetectWaylandHeadlessBackend();
  EXPECT_EQ(backend, "hyprland");
  EXPECT_EQ(names, (std::vector<std::string>{"HEADLESS-3", "headless-10"}));
  tools_.Add("hyprctl", "[]");  // reachable, no headless output yet
  st = detectVirtualDisplayDriverWith(2, mutter_);
  EXPECT_EQ(st.DriverName, "Wayland Virtual Display (Hyprland)");
  EXPECT_EQ(st.ConfiguredCount, 0);
}

TEST_F(Detect, X11VirtualOutputs) {
  auto [outputs, anchor] =
      ParseXrandrVirtualOutputs(testing::ReadTestData("xrandr_query_virtual.txt"));
  EXPECT_EQ(
      outputs,
      (std::vector<linuxVirtualOutput>{
          {"VIRTUAL1", false}, {"VIRTUAL10", false}, {"VIRTUAL2", true}, {"Virtual-3", true}}));
  EXPECT_EQ(anchor, "HDMI2");  // the primary output
  std::tie(outputs, anchor) = ParseXrandrVirtualOutputs("eDP1 connected 1920x1080+0+0\n");
  EXPECT_EQ(anchor, "eDP1");
  EXPECT_TRUE(outputs.empty());

  tools_.Add("xrandr",
             "eDP1 connected primary 1920x1080+0+0\nVIRTUAL1 disconnected\n"
             "VIRTUAL2 connected 1920x1080+1920+0\n");
  const auto st = detectVirtualDisplayDriverWith(2, mutter_);
  EXPECT_TRUE(st.Installed);
  EXPECT_EQ(st.ConfiguredCount, 1);
  EXPECT_EQ(st.MaxVirtualCount, 2);
  EXPECT_EQ(st.DriverName, "X11 Virtual Outputs (xrandr)");
}

TEST_F(Detect, KernelVKMS) {
  tools_.Add("modinfo", "filename: vkms.ko\n");
  auto st = detectVirtualDisplayDriverWith(1, mutter_);
  EXPECT_EQ(st.DriverName, "Linux Kernel VKMS");
  EXPECT_FALSE(st.Installed || st.PipeReady || st.CanAutoManage);
  EXPECT_EQ(st.Message, "Linux Kernel VKMS module is available and can be enabled in 1 click.");

  std::filesystem::create_directory(tools_.Dir() + "/vkms");
  setVKMSModulePath(tools_.Dir() + "/vkms");
  st = detectVirtualDisplayDriverWith(1, mutter_);
  EXPECT_TRUE(st.Installed && st.PipeReady);
  EXPECT_FALSE(st.CanAutoManage);
  EXPECT_EQ(st.ConfiguredCount, 1);
  EXPECT_EQ(st.MaxVirtualCount, 8);
  EXPECT_EQ(st.Message, "Linux Kernel VKMS virtual display is active.");
  EXPECT_EQ(EncodeJSON(ToJSON(st))->find("settings_path"), std::string::npos);
  st.SettingsPath = "C:\\<x>";
  st.Message.clear();
  EXPECT_EQ(*EncodeJSON(ToJSON(st)),
            R"({"installed":true,"driver_name":"Linux Kernel VKMS","pipe_ready":true,)"
            R"("settings_path":"C:\\\u003cx\u003e","configured_count":1,"monitors_total":1,)"
            R"("max_virtual_count":8,"download_url":"","can_auto_manage":false})");
}

// Each provider's probe in turn never answering: the next branch of the tree, at the probe's
// deadline. A probe that hung is then taken away, so that the next case reaches further.
TEST_F(Detect, AHungProbeCountsAsAnAbsentProvider) {
  testing::ScopedToolDeadline deadline(300ms);
  tools_.Add("python3", "");
  tools_.Add("gst-launch-1.0", "");
  tools_.Add("hyprctl", "[]");
  tools_.AddFromData("swaymsg", "swaymsg_outputs.json");
  tools_.Add("xrandr", "eDP1 connected primary 1920x1080+0+0\nVIRTUAL1 disconnected\n");
  tools_.Add("modinfo", "filename: vkms.ko\n");
  ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  ScopedEnv s("SWAYSOCK", "/tmp/sock");
  ScopedEnv t("XDG_SESSION_TYPE", "wayland");
  struct Case {
    const char* hung;
    const char* want;
  } cases[] = {
      {"gdbus", "Wayland Virtual Display (Hyprland)"},
      {"hyprctl", "Wayland Virtual Display (Sway)"},
      {"swaymsg", "X11 Virtual Outputs (xrandr)"},
      {"xrandr", "Linux Kernel VKMS"},
      {"modinfo", "Linux Virtual Display"},
  };
  for (const auto& c : cases) {
    tools_.AddHung(c.hung);
    const int calls = tools_.Calls(c.hung);
    MutterProbe mutter;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(detectVirtualDisplayDriverWith(1, mutter).DriverName, c.want) << c.hung;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.hung;
    EXPECT_EQ(tools_.Calls(c.hung), calls + 1) << c.hung;
    std::filesystem::remove(tools_.Dir() + "/" + c.hung);
  }
}

// The process-wide status: callers at the same moment start one xrandr between them; the
// answer is reused for a moment, then asked again.
TEST_F(Detect, ConcurrentCallersShareOneProbe) {
  tools_.AddScript("xrandr",
                   "/bin/sleep 0.3\nprintf 'eDP1 connected primary 1920x1080+0+0\\n"
                   "VIRTUAL1 connected 1920x1080+1920+0\\nVIRTUAL2 disconnected\\n'");
  invalidateVirtualDisplayStatus();
  constexpr int kCallers = 8;
  std::latch go(kCallers);
  std::vector<VDDStatus> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = DetectVirtualDisplayDriver(i);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(tools_.Calls("xrandr"), 1);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(got[i].MonitorsTotal, i);
    EXPECT_EQ(got[i].DriverName, "X11 Virtual Outputs (xrandr)");
    EXPECT_EQ(got[i].ConfiguredCount, 1);
    EXPECT_EQ(got[i].MaxVirtualCount, 2);
  }
  const auto landed = std::chrono::steady_clock::now();
  DetectVirtualDisplayDriver(1);
  EXPECT_EQ(tools_.Calls("xrandr"), 1);  // still fresh
  while (tools_.Calls("xrandr") == 1 && std::chrono::steady_clock::now() - landed < 5s) {
    DetectVirtualDisplayDriver(1);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tools_.Calls("xrandr"), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - landed, kDriverStatusTTL - 400ms);
  invalidateVirtualDisplayStatus();
  DetectVirtualDisplayDriver(1);
  EXPECT_EQ(tools_.Calls("xrandr"), 3);
  SetActiveGnomeVirtualMonitors({});  // a new GNOME list makes the answer stale too
  DetectVirtualDisplayDriver(1);
  EXPECT_EQ(tools_.Calls("xrandr"), 4);
}

// Only a live virtual monitor's own connector names it: the compositor's own Meta-0 (headless
// Mutter) and physical outputs at any position are streamed as themselves.
TEST(GnomeVirtualMonitors, LookupMatchesTheConnectorExactly) {
  SetActiveGnomeVirtualMonitors({{"Meta-1", 41, 800, 600}, {"Meta-2", 42, 1920, 1080}});
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"Meta-1", "Meta-1"}, {"Meta-2", "Meta-2"},  {"Meta-0", std::nullopt},
      {"meta-1", std::nullopt}, {"Meta-7", std::nullopt}, {"HDMI-1", std::nullopt},
      {"", std::nullopt},   {"Meta-1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = LookupGnomeVirtualMonitor(c.name);
    EXPECT_EQ(got ? std::optional(got->connector) : std::nullopt, c.want) << c.name;
  }
  EXPECT_EQ(LookupGnomeVirtualMonitor("Meta-1")->width, 800);
  SetActiveGnomeVirtualMonitors({});
  EXPECT_FALSE(LookupGnomeVirtualMonitor("Meta-1"));
}

TEST(HeadlessSway, RealCompositor) {
  auto sway = testing::SwayHeadless::Start();
  if (!sway) GTEST_SKIP() << "sway headless unavailable";
  ScopedEnv s("SWAYSOCK", sway->Socket());
  ScopedEnv h("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  auto [backend, names] = DetectWaylandHeadlessBackend();
  EXPECT_EQ(backend, "sway");
  EXPECT_EQ(names, std::vector<std::string>{"HEADLESS-1"});
  testing::Run("swaymsg", {"create_output"});
  std::tie(backend, names) = DetectWaylandHeadlessBackend();
  EXPECT_EQ(names, (std::vector<std::string>{"HEADLESS-1", "HEADLESS-2"}));
}

}  // namespace
}  // namespace qrc
