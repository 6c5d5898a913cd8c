#include "peer/ticket_hwfp_unix.h"

#include <fstream>
#include <sstream>

#include "base/sha256.h"
#include "base/strings.h"

namespace qrc {

const std::vector<std::string>& defaultMachineIdPaths() {
  static const std::vector<std::string> paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return paths;
}

std::string readMachineGuid(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string id = AsciiLower(TrimSpace(ss.str()));
    if (!id.empty()) return id;
  }
  return {};
}

std::string fingerprintForMachineId(std::string_view machineId) {
  std::string input = "QUELVOR-HWFP-V1";
  input += '\0';
  input += machineId;
  input += '\0';
  input += "00000000";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const auto b : Sha256Of(input)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

const std::string& HardwareFingerprint::Get() {
  std::call_once(once_, [this] { value_ = fingerprintForMachineId(readMachineGuid(paths_)); });
  return value_;
}

const std::string& LocalHardwareFingerprint() {
  static HardwareFingerprint local(defaultMachineIdPaths());
  return local.Get();
}

}  // namespace qrc
