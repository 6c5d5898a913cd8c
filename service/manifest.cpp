#include "service/manifest.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "admission/token_store.h"
#include "base/home_files.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "service/process_info.h"
#include "transport/udp_highway.h"

namespace qrc {

std::string rfc3339Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + zone;
}

nlohmann::json addonManifest(long long port, bool engineLoaded, bool system,
                             const std::string& tlsFingerprint) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  nlohmann::json m = {{"addon_id", kServiceID},
          {"arch", "amd64"},
          {"build_flavor", kBuildFlavour},
          {"capabilities",
           {"x11grab", "wayland_pipewire", "vaapi_nvenc_x264", "pulse_pipewire_audio",
            "xtest_uinput", "udp_block_fec", "pc_peer_mesh_v1", "xrandr_vkms_virtual_displays"}},
          {"ed25519_enforced", true},
          {"executable", ec ? std::string() : exe.string()},
          {"host", "127.0.0.1"},
          {"lan_ip", getLanIPv4()},
          {"name", "Quelvor Remote Core"},
          {"native_cpp", engineLoaded},
          {"os", "linux"},
          {"pid", ::getpid()},
          {"ping_url", "http://127.0.0.1:" + std::to_string(port) + "/api/remote/ping"},
          {"port", port},
          {"running_as_system", system},
          {"uac_secure_desktop", system},
          {"udp_port", fixedUDPPort()},
          {"updated_at", rfc3339Now()},
          {"version", kVersion},
          {"ws_path", "/api/remote/ws"}};
  if (!tlsFingerprint.empty()) m["tls_sha256"] = tlsFingerprint;
  return m;
}

void writeAddonManifest(long long port, bool engineLoaded, bool system, const std::string& userHome,
                        const std::string& homesRoot, const std::string& tlsFingerprint) {
  const auto text =
      EncodeJSONIndent(addonManifest(port, engineLoaded, system, tlsFingerprint), "  ");
  if (!text) return;
  const std::string own = AsciiLower(CleanPath(TrimSpace(userHome)));
  const bool haveOwn = !TrimSpace(userHome).empty();
  for (const auto& path : DiscoverUserHomes(userHome, homesRoot)) {
    const std::string key = AsciiLower(CleanPath(path));
    if (key.find("systemprofile") != std::string::npos) continue;
    // Everything below the home belongs to its user, who may have made any step a link: the
    // home is skipped then (see HomeDir).
    const auto home = HomeDir::Open(path);
    if (!home) continue;
    if (!home->Has(".quelvor_standalone") && !(haveOwn && key == own)) continue;
    home->ReplaceFile(".quelvor_standalone/addons/remote_core.json", *text,
                      {.file = 0644, .folder = 0755});
  }
}

}  // namespace qrc
