#include "vdd/vdd_linux.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cstdlib>
#include <shared_mutex>
#include <sstream>

#include "base/json_fields.h"
#include "base/json_write.h"
#include "base/process.h"
#include "base/single_flight.h"
#include "base/strings.h"
#include "engine/desktop_probes.h"
#include "engine/monitors.h"

namespace qrc {
namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::shared_mutex gGnomeMu;
std::vector<gnomeVirtualMonInfo> gGnomeMonitors;

std::mutex gVKMSMu;
std::string gVKMSPath = "/sys/module/vkms";

}  // namespace

nlohmann::json ToJSON(const VDDStatus& s) {
  // The record keeps the order of its fields, not byte order.
  std::string out = "{";
  auto key = [&out](std::string_view k) {
    if (out.size() > 1) out += ',';
    AppendJSONString(out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    AppendJSONString(out, v);
  };
  auto flag = [&](std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  };
  auto number = [&](std::string_view k, std::int64_t v) {
    key(k);
    out += std::to_string(v);
  };
  flag("installed", s.Installed);
  text("driver_name", s.DriverName);
  flag("pipe_ready", s.PipeReady);
  if (!s.SettingsPath.empty()) text("settings_path", s.SettingsPath);
  number("configured_count", s.ConfiguredCount);
  number("monitors_total", s.MonitorsTotal);
  number("max_virtual_count", s.MaxVirtualCount);
  text("download_url", s.DownloadURL);
  flag("can_auto_manage", s.CanAutoManage);
  if (!s.Message.empty()) text("message", s.Message);
  out += '}';
  return RawJSON(out);
}

bool MutterProbe::Get() {
  std::call_once(once_, [this] {
    if (FindSystemPython3().empty() || LookPath("gst-launch-1.0").empty()) return;
    auto out =
        RunDesktopTool("gdbus", {"introspect", "--session", "--dest", "org.gnome.Mutter.ScreenCast",
                                 "--object-path", "/org/gnome/Mutter/ScreenCast"});
    ok_ = out && out->find("org.gnome.Mutter.ScreenCast") != std::string::npos;
  });
  return ok_;
}

namespace {
MutterProbe& processMutterProbe() {
  static MutterProbe probe;
  return probe;
}
}  // namespace

bool hasGnomeMutterScreenCast() {
  return IsWaylandSession() && processMutterProbe().Get();
}

namespace {
// The sorted names of a compositor's headless outputs in its JSON output list, or nullopt when
// the text is not such a list. `needActive`: only outputs whose "active" is true count.
std::optional<std::vector<std::string>> headlessOutputs(const std::string& text, bool needActive) {
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *doc) {
    if (e.is_null()) continue;
    std::string name;
    bool active = false;
    if (!e.is_object() || !jsonf::String(e, "name", name) ||
        (needActive && !jsonf::Bool(e, "active", active))) {
      return std::nullopt;
    }
    if ((active || !needActive) && upper(name).starts_with("HEADLESS-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

std::pair<std::string, std::vector<std::string>> DetectWaylandHeadlessBackend() {
  if (envSet("HYPRLAND_INSTANCE_SIGNATURE")) {
    if (auto out = RunDesktopTool("hyprctl", {"monitors", "-j"})) {
      if (auto names = headlessOutputs(*out, false)) return {"hyprland", *names};
    }
  }
  if (envSet("SWAYSOCK")) {
    if (auto out = RunDesktopTool("swaymsg", {"-t", "get_outputs", "-r"})) {
      if (auto names = headlessOutputs(*out, true)) return {"sway", *names};
    }
  }
  return {};
}

std::pair<std::vector<linuxVirtualOutput>, std::string> ParseXrandrVirtualOutputs(
    const std::string& query) {
  static const boost::regex primaryRe(R"(^(\S+)\s+connected\s+primary\b)");
  static const boost::regex connectedRe(R"(^(\S+)\s+connected\b)");
  static const boost::regex virtualRe(R"(^(VIRTUAL\d+|Virtual-\d+)\s+(connected|disconnected))");
  std::vector<linuxVirtualOutput> outputs;
  std::string primary, fallback;
  std::istringstream in(query);
  std::string line;
  boost::smatch m;
  while (std::getline(in, line)) {
    if (primary.empty() && boost::regex_search(line, m, primaryRe)) primary = m[1].str();
    if (fallback.empty() && boost::regex_search(line, m, connectedRe)) {
      const std::string name = m[1].str();
      if (!name.starts_with("VIRTUAL") && !name.starts_with("Virtual-")) fallback = name;
    }
    if (boost::regex_search(line, m, virtualRe))
      outputs.push_back({m[1].str(), m[2].str() == "connected"});
  }
  std::sort(outputs.begin(), outputs.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return {outputs, primary.empty() ? fallback : primary};
}

std::pair<std::vector<linuxVirtualOutput>, std::string> scanXrandrVirtualOutputs() {
  auto out = RunDesktopTool("xrandr", {"--query"});
  if (!out) return {};
  return ParseXrandrVirtualOutputs(*out);
}

void setVKMSModulePath(std::string path) {
  {
    std::lock_guard lk(gVKMSMu);
    gVKMSPath = std::move(path);
  }
  invalidateVirtualDisplayStatus();
}

bool hasVKMSLoaded() {
  std::string path;
  {
    std::lock_guard lk(gVKMSMu);
    path = gVKMSPath;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool hasVKMSModuleAvailable() {
  if (hasVKMSLoaded()) return true;
  if (LookPath("modinfo").empty()) return false;
  return RunCapture({"modinfo", {"vkms"}}, DesktopToolDeadline()).Ok();
}

namespace {
SingleFlightCache<VDDStatus>& processStatusCache() {
  // A detection runs a handful of tools one after the other. Never destroyed: request threads
  // may still ask while the process ends.
  static auto* cache = new SingleFlightCache<VDDStatus>(kDriverStatusTTL, 8 * kCaptureDeadline);
  return *cache;
}
}  // namespace

VDDStatus DetectVirtualDisplayDriver(int monitorsTotal) {
  VDDStatus s = processStatusCache().Get(
      [] { return detectVirtualDisplayDriverWith(0, processMutterProbe()); });
  s.MonitorsTotal = monitorsTotal;  // the only part that is the caller's own
  return s;
}

void invalidateVirtualDisplayStatus() {
  processStatusCache().Invalidate();
}

VDDStatus detectVirtualDisplayDriverWith(int monitorsTotal, MutterProbe& mutter) {
  VDDStatus s;
  s.MonitorsTotal = monitorsTotal;
  s.MaxVirtualCount = 8;
  s.DriverName = "Linux Virtual Display";
  auto ready = [&s](std::int64_t configured, std::int64_t max, const char* name, const char* msg) {
    s.Installed = s.PipeReady = s.CanAutoManage = true;
    s.ConfiguredCount = configured;
    s.MaxVirtualCount = max;
    s.DriverName = name;
    s.Message = msg;
    return s;
  };
  if (IsWaylandSession() && mutter.Get()) {
    return ready(static_cast<std::int64_t>(getActiveGnomeVirtualMonitors().size()), 4,
                 "GNOME Wayland Virtual Display",
                 "Ready to create and manage native virtual extended displays on GNOME Wayland.");
  }
  if (auto [backend, names] = DetectWaylandHeadlessBackend(); !backend.empty()) {
    return ready(static_cast<std::int64_t>(names.size()), 4,
                 backend == "hyprland" ? "Wayland Virtual Display (Hyprland)"
                                       : "Wayland Virtual Display (Sway)",
                 "Ready to add or remove extended virtual displays dynamically on Wayland.");
  }
  if (auto [outputs, anchor] = scanXrandrVirtualOutputs(); !outputs.empty()) {
    const auto connected =
        std::count_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.Connected; });
    return ready(connected, static_cast<std::int64_t>(outputs.size()),
                 "X11 Virtual Outputs (xrandr)",
                 "Ready to enable extended virtual displays via xrandr.");
  }
  if (hasVKMSLoaded()) {
    s.Installed = s.PipeReady = true;
    s.ConfiguredCount = 1;
    s.DriverName = "Linux Kernel VKMS";
    s.Message = "Linux Kernel VKMS virtual display is active.";
    return s;
  }
  if (hasVKMSModuleAvailable()) {
    s.DriverName = "Linux Kernel VKMS";
    s.Message = "Linux Kernel VKMS module is available and can be enabled in 1 click.";
    return s;
  }
  s.Message =
      "Enable Linux Kernel VKMS or install xserver-xorg-video-dummy to add virtual displays.";
  return s;
}

std::vector<gnomeVirtualMonInfo> getActiveGnomeVirtualMonitors() {
  std::shared_lock lk(gGnomeMu);
  return gGnomeMonitors;
}

void SetActiveGnomeVirtualMonitors(std::vector<gnomeVirtualMonInfo> list) {
  {
    std::unique_lock lk(gGnomeMu);
    gGnomeMonitors.swap(list);
  }
  invalidateVirtualDisplayStatus();  // the GNOME count comes from this list
}

std::optional<gnomeVirtualMonInfo> LookupGnomeVirtualMonitor(std::string_view connector) {
  // Only the daemon's own monitors, by their exact connector: the compositor's own monitor is
  // Meta-0 on headless Mutter, and any other output is a physical one, streamed as such.
  if (connector.empty()) return std::nullopt;
  for (auto& m : getActiveGnomeVirtualMonitors()) {
    if (m.connector == connector) return m;
  }
  return std::nullopt;
}

}  // namespace qrc
