#include "engine/monitors.h"

#include <atomic>
#include <boost/regex.hpp>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "base/json_fields.h"
#include "base/json_write.h"
#include "base/process.h"
#include "base/strings.h"
#include "engine/display_config.h"
#include "engine/internal/monitors.h"

namespace qrc {
namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

std::int64_t toInt(const boost::ssub_match& m) {
  return std::strtoll(m.str().c_str(), nullptr, 10);
}

// A rate as printed ("59.94"); nullopt when it is not a number.
std::optional<double> parseRate(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

std::int64_t roundRate(double v) {
  // A tool may print any number: one with no int64 value (NaN, 1e300) counts as no rate.
  if (!(std::fabs(v) < 1e15)) return 0;
  return static_cast<std::int64_t>(std::round(v));
}

namespace {

// What a parser lists: monitors with a size and a place the agent can work with (pointer
// arithmetic, the grab's arguments), numbered again after those dropped, with a rate.
std::vector<MonitorInfo> usable(std::vector<MonitorInfo> list) {
  std::erase_if(list, [](const MonitorInfo& m) {
    const auto within = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
      return v >= lo && v <= hi;
    };
    return !within(m.Width, 1, kMaxMonitorSide) || !within(m.Height, 1, kMaxMonitorSide) ||
           !within(m.Left, -kMaxMonitorOffset, kMaxMonitorOffset) ||
           !within(m.Top, -kMaxMonitorOffset, kMaxMonitorOffset);
  });
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].Index = static_cast<std::int64_t>(i);
    if (list[i].Hz < 1) list[i].Hz = 60;
  }
  return list;
}

}  // namespace

MonitorInfo MakeMonitor(std::int64_t index, std::string name, std::int64_t left, std::int64_t top,
                        std::int64_t width, std::int64_t height, std::int64_t hz, bool primary) {
  MonitorInfo m;
  m.Index = index;
  m.Name = std::move(name);
  m.Left = left;
  m.Top = top;
  m.Width = width;
  m.Height = height;
  m.Hz = hz;
  m.Primary = primary;
  return m;
}

nlohmann::json ToJSON(const MonitorInfo& m) {
  nlohmann::json j = {{"index", m.Index}, {"name", m.Name},      {"left", m.Left},
                      {"top", m.Top},     {"width", m.Width},    {"height", m.Height},
                      {"hz", m.Hz},       {"primary", m.Primary}};
  if (m.LogicalWidth != 0) j["logical_width"] = m.LogicalWidth;
  if (m.LogicalHeight != 0) j["logical_height"] = m.LogicalHeight;
  return j;
}

nlohmann::json ToJSON(const std::vector<MonitorInfo>& list) {
  auto out = nlohmann::json::array();
  for (const auto& m : list) out.push_back(ToJSON(m));
  return out;
}

MonitorInfo fallbackMonitor() {
  return MakeMonitor(0, "DISPLAY0", 0, 0, 1920, 1080, 60, true);
}

namespace {
std::atomic<std::int64_t> gToolDeadlineMs{kCaptureDeadline.count()};
}  // namespace

std::chrono::milliseconds DesktopToolDeadline() {
  return std::chrono::milliseconds(gToolDeadlineMs.load());
}

void SetDesktopToolDeadline(std::chrono::milliseconds d) {
  gToolDeadlineMs.store(d.count());
}

std::optional<std::string> RunDesktopTool(const std::string& name,
                                          const std::vector<std::string>& args) {
  if (LookPath(name).empty()) return std::nullopt;
  auto r = RunCapture({name, args}, DesktopToolDeadline());
  if (!r.Ok()) return std::nullopt;
  return std::move(r.out);
}

std::vector<MonitorInfo> parseHyprlandJSON(const std::string& text) {
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<MonitorInfo> out;
  for (const auto& e : *doc) {
    std::string name;
    std::int64_t w = 0, h = 0, x = 0, y = 0;
    double rate = 0;
    bool focused = false;
    if (!e.is_null()) {
      if (!e.is_object()) return {};
      if (!jsonf::String(e, "name", name) || !jsonf::Int(e, "width", w) ||
          !jsonf::Int(e, "height", h) || !jsonf::Int(e, "x", x) || !jsonf::Int(e, "y", y) ||
          !jsonf::Number(e, "refreshRate", rate) || !jsonf::Bool(e, "focused", focused)) {
        return {};
      }
    }
    const std::int64_t hz = roundRate(rate);
    out.push_back(MakeMonitor(static_cast<std::int64_t>(out.size()), name, x, y, w, h,
                              hz < 1 ? 60 : hz, out.empty() || focused));
  }
  return usable(std::move(out));
}

std::vector<MonitorInfo> parseGdctlText(const std::string& text) {
  static const boost::regex monitorRe(R"(Monitor\s+(\S+)\s+)");
  static const boost::regex modeRe(R"((\d+)x(\d+)@(\d+(?:\.\d+)?))");
  static const boost::regex positionRe(R"(Position:\s*\((-?\d+),\s*(-?\d+)\))");
  // The tree marks, written as alternatives: they are several bytes each in UTF-8.
  static const boost::regex connectorRe(
      "(?:\xE2\x94\x94|\xE2\x94\x9C)\xE2\x94\x80\xE2\x94\x80"
      R"(\s*([A-Za-z0-9._-]+)(?:\s|$))");
  struct RawMode {
    std::int64_t w, h, hz;
  };
  std::map<std::string, RawMode> modes;
  std::string connector;
  bool logical = false;
  std::int64_t x = 0, y = 0;
  std::string transform = "normal";
  bool primary = false;
  std::vector<MonitorInfo> out;
  boost::smatch m;
  for (const auto& raw : lines(text)) {
    const std::string line(TrimSpace(raw));
    if (!logical) {
      if (line.starts_with("Logical monitors:")) {
        logical = true;
      } else if (boost::regex_search(line, m, monitorRe)) {
        connector = m[1].str();
      } else if (!connector.empty() && boost::regex_search(line, m, modeRe)) {
        const std::int64_t w = toInt(m[1]), h = toInt(m[2]);
        if (!modes.count(connector) && w >= 320 && h >= 240) {
          std::int64_t hz = roundRate(parseRate(m[3].str()).value_or(0));
          if (hz < 1) hz = 60;
          modes[connector] = {w, h, hz};
        }
      }
      continue;
    }
    if (line.find("Logical monitor #") != std::string::npos) {
      x = y = 0;
      transform = "normal";
      primary = false;
    } else if (boost::regex_search(line, m, positionRe)) {
      x = toInt(m[1]);
      y = toInt(m[2]);
    } else if (auto at = line.find("Transform:"); at != std::string::npos) {
      transform = std::string(TrimSpace(line.substr(at + 10)));
    } else if (auto at = line.find("Primary:"); at != std::string::npos) {
      primary = EqualFoldAscii(TrimSpace(line.substr(at + 8)), "yes");
    } else if (boost::regex_search(line, m, connectorRe)) {
      const std::string name = m[1].str();
      if (name == "Position:" || name == "Scale:" || name == "Transform:" || name == "Primary:" ||
          name == "Monitors:") {
        continue;
      }
      MonitorInfo mon;
      mon.Index = static_cast<std::int64_t>(out.size());
      mon.Name = name;
      mon.Left = x;
      mon.Top = y;
      mon.Width = 1920;
      mon.Height = 1080;
      mon.Hz = 60;
      if (auto it = modes.find(name); it != modes.end()) {
        mon.Width = it->second.w;
        mon.Height = it->second.h;
        mon.Hz = it->second.hz;
      }
      if (transform == "90" || transform == "270" || transform == "flipped-90" ||
          transform == "flipped-270") {
        std::swap(mon.Width, mon.Height);
      }
      mon.Primary = primary;
      out.push_back(mon);
    }
  }
  return usable(std::move(out));
}

std::vector<MonitorInfo> parseWlrRandrJSON(const std::string& text) {
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<MonitorInfo> out;
  for (const auto& e : *doc) {
    if (e.is_null()) continue;  // a zero output: not enabled
    if (!e.is_object()) return {};
    std::string name;
    bool enabled = false;
    nlohmann::json position;
    std::int64_t x = 0, y = 0;
    if (!jsonf::String(e, "name", name) || !jsonf::Bool(e, "enabled", enabled) ||
        !jsonf::Object(e, "position", position) || !jsonf::Int(position, "x", x) ||
        !jsonf::Int(position, "y", y)) {
      return {};
    }
    std::int64_t w = 1920, h = 1080;
    double refresh = 60;
    bool found = false;
    if (auto it = e.find("modes"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return {};
      for (const auto& mode : *it) {
        if (mode.is_null()) continue;
        if (!mode.is_object()) return {};
        std::int64_t mw = 0, mh = 0;
        double mr = 0;
        bool current = false;
        if (!jsonf::Int(mode, "width", mw) || !jsonf::Int(mode, "height", mh) ||
            !jsonf::Number(mode, "refresh", mr) || !jsonf::Bool(mode, "current", current)) {
          return {};
        }
        if (current && !found) {
          found = true;
          w = mw, h = mh, refresh = mr;
        }
      }
    }
    if (!enabled) continue;
    out.push_back(MakeMonitor(static_cast<std::int64_t>(out.size()), name, x, y, w, h,
                              refresh > 0 ? roundRate(refresh) : 60, out.empty()));
  }
  return usable(std::move(out));
}

std::vector<MonitorInfo> parseXrandrText(const std::optional<std::string>& query,
                                         const std::optional<std::string>& listmonitors) {
  static const boost::regex outputRe(
      R"(^(\S+)\s+connected\s+(primary\s+)?(\d+)x(\d+)\+(-?\d+)\+(-?\d+))");
  static const boost::regex rateRe(R"((\d+(?:\.\d+)?)\*)");
  static const boost::regex monitorRe(
      R"(^\s*(\d+):\s+\+(\*?)(\S+)\s+(\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
  std::vector<MonitorInfo> candidates;
  std::map<std::string, std::int64_t> rates;
  std::string current;
  boost::smatch m;
  if (query) {
    for (const auto& line : lines(*query)) {
      if (boost::regex_search(line, m, outputRe)) {
        current = m[1].str();
        MonitorInfo c;
        c.Index = static_cast<std::int64_t>(candidates.size());
        c.Name = current;
        c.Width = toInt(m[3]);
        c.Height = toInt(m[4]);
        c.Left = toInt(m[5]);
        c.Top = toInt(m[6]);
        c.Hz = 60;
        c.Primary = !TrimSpace(m[2].str()).empty();
        candidates.push_back(c);
      } else if (!current.empty() && !line.empty() && line[0] == ' ' &&
                 boost::regex_search(line, m, rateRe)) {
        if (auto r = parseRate(m[1].str()); r && *r >= 15) rates[current] = roundRate(*r);
      }
    }
  }
  std::vector<MonitorInfo> out;
  if (listmonitors) {
    for (const auto& line : lines(*listmonitors)) {
      if (!boost::regex_search(line, m, monitorRe)) continue;
      MonitorInfo mon;
      mon.Index = static_cast<std::int64_t>(out.size());
      mon.Name = m[3].str();
      mon.Width = toInt(m[4]);
      mon.Height = toInt(m[5]);
      mon.Left = toInt(m[6]);
      mon.Top = toInt(m[7]);
      auto rate = rates.find(mon.Name);
      mon.Hz = rate != rates.end() && rate->second >= 1 ? rate->second : 60;
      mon.Primary = m[2].str() == "*";
      out.push_back(mon);
    }
  }
  out = usable(std::move(out));
  if (!out.empty()) return out;
  for (auto& c : candidates) {
    if (auto rate = rates.find(c.Name); rate != rates.end() && rate->second > 0)
      c.Hz = rate->second;
  }
  return usable(std::move(candidates));
}

std::vector<MonitorInfo> parseHyprlandMonitors() {
  auto out = RunDesktopTool("hyprctl", {"monitors", "-j"});
  return out ? parseHyprlandJSON(*out) : std::vector<MonitorInfo>{};
}

std::vector<MonitorInfo> parseGnomeGdctlMonitors() {
  auto out = RunDesktopTool("gdctl", {"show"});
  return out ? parseGdctlText(*out) : std::vector<MonitorInfo>{};
}

std::vector<MonitorInfo> parseWlrRandrMonitors() {
  auto out = RunDesktopTool("wlr-randr", {"--json"});
  return out ? parseWlrRandrJSON(*out) : std::vector<MonitorInfo>{};
}

std::vector<MonitorInfo> parseXrandrMonitors() {
  if (LookPath("xrandr").empty()) return {};
  auto query = RunCapture({"xrandr", {"--query"}}, DesktopToolDeadline());
  // An X server that let one question time out will not answer the next one in time either:
  // asking would only double the wait of every caller.
  if (query.timedOut) return {};
  return parseXrandrText(query.Ok() ? std::optional(std::move(query.out)) : std::nullopt,
                         RunDesktopTool("xrandr", {"--listmonitors"}));
}

std::vector<MonitorInfo> ListMonitorsFromTools() {
  std::vector<MonitorInfo> list;
  if (envSet("HYPRLAND_INSTANCE_SIGNATURE")) list = parseHyprlandMonitors();
  if (list.empty() && envSet("WAYLAND_DISPLAY")) list = parseGnomeGdctlMonitors();
  if (list.empty() && envSet("WAYLAND_DISPLAY") && LookPath("gdctl").empty()) {
    if (auto state = queryDisplayConfigState(DesktopToolDeadline())) {
      list = monitorsFromDisplayConfig(*state);
    }
  }
  if (list.empty() && envSet("WAYLAND_DISPLAY")) list = parseWlrRandrMonitors();
  if (list.empty()) list = parseXrandrMonitors();
  if (list.empty()) list.push_back(fallbackMonitor());
  return list;
}

}  // namespace qrc
