#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qrc {

// Where the machine id is read from, in order of preference.
const std::vector<std::string>& defaultMachineIdPaths();

// The first non-empty machine id among `paths` (trimmed, lower case); "" if none.
std::string readMachineGuid(const std::vector<std::string>& paths = defaultMachineIdPaths());

// SHA-256 over "QUELVOR-HWFP-V1", NUL, the machine id, NUL, "00000000", in lower-case hex.
std::string fingerprintForMachineId(std::string_view machineId);

// The fingerprint of one set of machine-id files, computed on first use and kept.
class HardwareFingerprint {
 public:
  explicit HardwareFingerprint(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  const std::string& Get();

 private:
  std::vector<std::string> paths_;
  std::once_flag once_;
  std::string value_;
};

// This machine's fingerprint, kept for the life of the process.
const std::string& LocalHardwareFingerprint();

}  // namespace qrc
