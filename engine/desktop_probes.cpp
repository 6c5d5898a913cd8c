#include "engine/desktop_probes.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace qrc {

bool IsWaylandSession() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  if (wd && !TrimSpace(wd).empty()) return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && EqualFoldAscii(TrimSpace(type), "wayland");
}

std::string FindSystemPython3(const std::string& preferred) {
  for (const std::string& candidate : {preferred, std::string("python3")}) {
    std::string path = LookPath(candidate);
    if (!path.empty()) return path;
  }
  return {};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> cleanLinuxHelperEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    const std::string_view v = e;
    if (v.starts_with("PYTHONHOME=") || v.starts_with("PYTHONPATH=") ||
        v.starts_with("LD_LIBRARY_PATH_ORIG=")) {
      continue;
    }
    if (v.starts_with("LD_LIBRARY_PATH=") && v.find("_MEI") != std::string_view::npos) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> withoutBusAutolaunch(std::vector<std::string> env) {
  std::string runtimeDir;
  for (const auto& e : env) {
    if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) return env;  // the desktop's own choice
    if (e.starts_with("XDG_RUNTIME_DIR=")) runtimeDir = e.substr(16);
  }
  std::string address = "disabled:";
  struct stat st {};
  if (runtimeDir.starts_with('/') && ::stat((runtimeDir + "/bus").c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode)) {
    // D-Bus address escaping: bytes outside the safe set as %XX.
    static constexpr char kHex[] = "0123456789abcdef";
    address = "unix:path=";
    for (const unsigned char c : runtimeDir + "/bus") {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' ||
          c == '*') {
        address += static_cast<char>(c);
      } else {
        address += '%';
        address += kHex[c >> 4];
        address += kHex[c & 15];
      }
    }
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  return env;
}

void PreventBusAutolaunch() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  const auto env = withoutBusAutolaunch(currentEnvironment());
  const std::string& added = env.back();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", added.substr(added.find('=') + 1).c_str(), 1);
}

}  // namespace qrc
