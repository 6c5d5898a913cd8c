#include "service/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "base/json_write.h"
#include "base/strings.h"
#include "service/process_info.h"
#include "service/token_store.h"
#include "session/udp_highway.h"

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

nlohmann::json addonManifest(long long port, bool engineLoaded, bool system) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return {{"addon_id", kServiceID},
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
          {"udp_port", UDPPort()},
          {"updated_at", rfc3339Now()},
          {"version", kVersion},
          {"ws_path", "/api/remote/ws"}};
}

void writeAddonManifest(long long port, bool engineLoaded, bool system, const std::string& userHome,
                        const std::string& homesRoot) {
  const auto text = EncodeJSONIndent(addonManifest(port, engineLoaded, system), "  ");
  if (!text) return;
  const std::string own = AsciiLower(cleanPath(TrimSpace(userHome)));
  const bool haveOwn = !TrimSpace(userHome).empty();
  for (const auto& home : discoverUserHomes(userHome, homesRoot)) {
    const std::string key = AsciiLower(cleanPath(home));
    if (key.find("systemprofile") != std::string::npos) continue;
    const std::string dir = home + "/.quelvor_standalone";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && !(haveOwn && key == own)) continue;
    std::error_code ec;
    std::filesystem::create_directories(dir + "/addons", ec);  // 0777 less the umask: 0755
    const std::string file = dir + "/addons/remote_core.json";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    std::size_t done = 0;
    while (done < text->size()) {
      const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace qrc
