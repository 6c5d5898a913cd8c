#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "peer/ticket_hwfp_unix.h"

namespace qrc {
namespace {

namespace fs = std::filesystem;

class FingerprintTest : public ::testing::Test {
 protected:
  FingerprintTest() {
    std::string tmpl = (fs::temp_directory_path() / "qrc-hwfp-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    paths_ = {dir_ + "/etc-machine-id", dir_ + "/dbus-machine-id"};
  }
  ~FingerprintTest() override { fs::remove_all(dir_); }
  void Write(int which, const std::string& content) { std::ofstream(paths_[which]) << content; }

  std::string dir_;
  std::vector<std::string> paths_;
};

TEST_F(FingerprintTest, MachineIdSources) {
  EXPECT_EQ(readMachineGuid(paths_), "");
  Write(1, "dbus-id\n");
  EXPECT_EQ(readMachineGuid(paths_), "dbus-id");
  Write(0, "  \n");
  EXPECT_EQ(readMachineGuid(paths_), "dbus-id");
  Write(0, "ABCDEF0123\n");
  EXPECT_EQ(readMachineGuid(paths_), "abcdef0123");
  EXPECT_EQ(fingerprintForMachineId("abcdef0123"), HardwareFingerprint(paths_).Get());
}

TEST_F(FingerprintTest, KnownValueWithoutAnyMachineId) {
  const std::string input(
      "QUELVOR-HWFP-V1\0\0"
      "00000000",
      25);
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(HardwareFingerprint(paths_).Get(), std::string(hex, 64));
  EXPECT_EQ(fingerprintForMachineId("").size(), 64u);
}

TEST_F(FingerprintTest, ComputedOnceEvenUnderConcurrentFirstUse) {
  Write(0, "first-id");
  HardwareFingerprint fp(paths_);
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = &fp.Get(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(*s, fingerprintForMachineId("first-id"));
  Write(0, "changed-id");
  EXPECT_EQ(fp.Get(), fingerprintForMachineId("first-id"));
  EXPECT_EQ(LocalHardwareFingerprint().size(), 64u);
  EXPECT_EQ(&LocalHardwareFingerprint(), &LocalHardwareFingerprint());
}

}  // namespace
}  // namespace qrc
