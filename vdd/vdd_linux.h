#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrc {

// What provides virtual monitors on this desktop, as clients are told.
struct VDDStatus {
  bool Installed = false;
  std::string DriverName;
  bool PipeReady = false;
  std::string SettingsPath;  // never set here; omitted from JSON when empty
  std::int64_t ConfiguredCount = 0;
  std::int64_t MonitorsTotal = 0;
  std::int64_t MaxVirtualCount = 0;
  std::string DownloadURL;  // always "", always present in JSON
  bool CanAutoManage = false;
  std::string Message;  // omitted from JSON when empty
  bool operator==(const VDDStatus&) const = default;
};

nlohmann::json ToJSON(const VDDStatus& s);

// An X11 output the server offers as virtual (VIRTUAL1, Virtual-2, ...).
struct linuxVirtualOutput {
  std::string Name;
  bool Connected = false;
  bool operator==(const linuxVirtualOutput&) const = default;
};

// A live GNOME virtual monitor, as the virtual display daemon reports it.
struct gnomeVirtualMonInfo {
  std::string connector;
  std::int64_t node_id = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const gnomeVirtualMonInfo&) const = default;
};

// Whether Mutter's ScreenCast service answers on the session bus, with the tools to use it;
// asked once per instance. The process has one (see hasGnomeMutterScreenCast).
class MutterProbe {
 public:
  bool Get();

 private:
  std::once_flag once_;
  bool ok_ = false;
};

// A Wayland session (asked every time) with a successful once-only Mutter probe.
bool hasGnomeMutterScreenCast();

// "hyprland" or "sway" with the compositor's headless outputs (sorted), or "" and none.
std::pair<std::string, std::vector<std::string>> DetectWaylandHeadlessBackend();

// The X server's virtual outputs sorted by name, and the output new ones are placed right of.
std::pair<std::vector<linuxVirtualOutput>, std::string> scanXrandrVirtualOutputs();
// The same from recorded `xrandr --query` output.
std::pair<std::vector<linuxVirtualOutput>, std::string> ParseXrandrVirtualOutputs(
    const std::string& query);

// Where the VKMS module shows when loaded; tests point it elsewhere.
void setVKMSModulePath(std::string path);
bool hasVKMSLoaded();
bool hasVKMSModuleAvailable();

// How long a detected status is reused. Anyone may ask for it (every ping does) and each
// detection starts desktop tools, so callers within this period, and those that ask while a
// detection runs, share one.
inline constexpr std::chrono::milliseconds kDriverStatusTTL{1000};

// The decision tree below, shared and reused as kDriverStatusTTL says.
VDDStatus DetectVirtualDisplayDriver(int monitorsTotal);
// What follows a change of virtual displays calls this, so that nobody is told the state from
// before it.
void invalidateVirtualDisplayStatus();
// The decision tree itself, with a given Mutter probe; runs the probes on every call.
VDDStatus detectVirtualDisplayDriverWith(int monitorsTotal, MutterProbe& mutter);

// The live GNOME virtual monitors, replaced whole by the daemon.
std::vector<gnomeVirtualMonInfo> getActiveGnomeVirtualMonitors();
void SetActiveGnomeVirtualMonitors(std::vector<gnomeVirtualMonInfo> list);

// The live GNOME virtual monitor whose connector is exactly `connector` (a monitor's name).
std::optional<gnomeVirtualMonInfo> LookupGnomeVirtualMonitor(std::string_view connector);

}  // namespace qrc
