#include "service/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace qrc {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUserUid = 65534;
constexpr gid_t kUserGid = 65534;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Meta {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const Meta&) const = default;
};

void PrintTo(const Meta& m, std::ostream* os) {
  *os << std::oct << "mode 0" << m.mode << std::dec << " uid " << m.uid << " gid " << m.gid;
}

Meta metaOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// Every entry below `dir` with its kind and content or link target; links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto st = it->symlink_status();
    auto& e = out[it->path().lexically_relative(dir).string()];
    if (fs::is_symlink(st)) {
      e = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(st)) {
      e = "file " + readAll(it->path());
    } else {
      e = "dir";
    }
  }
  return out;
}

// Homes under a root of their own, HOME pointing at an empty directory, the umask of a
// typical desktop session; a folder beside the homes stands for everything outside them.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qrc-manifest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "nohome");
    fs::create_directories(root_ / "outside" / "addons");
    std::ofstream(root_ / "outside" / "victim") << "precious";
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", (root_ / "nohome").c_str(), 1);
    oldMask_ = ::umask(002);
  }
  void TearDown() override {
    ::umask(oldMask_);
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path home(const std::string& name) const { return root_ / "home" / name; }
  fs::path outside() const { return root_ / "outside"; }
  void write(const std::string& userHome = "") {
    writeAddonManifest(20000, false, false, userHome, (root_ / "home").string());
  }

  fs::path root_;
  std::optional<std::string> savedHome_;
  mode_t oldMask_ = 0;
};

constexpr const char* kManifest = ".quelvor_standalone/addons/remote_core.json";

// Each home's user has made one step of the manifest's path a link. The agent writes nothing
// through it, and the homes after it still get their manifest.
TEST_F(ManifestTest, LinkAtAnyStepSkipsThatHomeOnly) {
  struct Case {
    const char* home;
    std::function<void(const fs::path& dir, const fs::path& outside)>
        plant;  // dir: .quelvor_standalone
  } cases[] = {
      {"a-folder-link",
       [](auto& d, auto& o) {
         fs::remove_all(d);
         fs::create_directory_symlink(o, d);
       }},
      {"b-addons-link",
       [](auto& d, auto& o) { fs::create_directory_symlink(o / "addons", d / "addons"); }},
      {"c-file-link",
       [](auto& d, auto& o) {
         fs::create_directory(d / "addons");
         fs::create_symlink(o / "victim", d / "addons" / "remote_core.json");
       }},
      {"d-dangling-link",
       [](auto& d, auto& o) {
         fs::create_directory(d / "addons");
         fs::create_symlink(o / "created", d / "addons" / "remote_core.json");
       }},
      {"e-dangling-folder-link",
       [](auto& d, auto& o) {
         fs::remove_all(d);
         fs::create_directory_symlink(o / "created-dir", d);
       }},
  };
  for (const auto& c : cases) {
    fs::create_directories(home(c.home) / ".quelvor_standalone");
    c.plant(home(c.home) / ".quelvor_standalone", outside());
  }
  fs::create_directories(home("z-plain") / ".quelvor_standalone");
  const auto outsideBefore = snapshot(outside());
  std::map<std::string, std::map<std::string, std::string>> homesBefore;
  for (const auto& c : cases) homesBefore[c.home] = snapshot(home(c.home));

  write();

  EXPECT_EQ(snapshot(outside()), outsideBefore);
  EXPECT_EQ(readAll(outside() / "victim"), "precious");
  for (const auto& c : cases) EXPECT_EQ(snapshot(home(c.home)), homesBefore[c.home]) << c.home;
  const std::string text = readAll(home("z-plain") / kManifest);
  EXPECT_TRUE(text.starts_with("{\n  \"addon_id\": \"quelvor-remote-core\"")) << text;
  EXPECT_TRUE(text.find("\"port\": 20000") != std::string::npos) << text;
}

// The folders the agent creates are 0755 and the file 0644 whatever the umask; a root agent
// hands them to the home's owner. A second start replaces the file in place.
TEST_F(ManifestTest, CreatedFoldersAndFileHaveExactModesAndTheHomesOwner) {
  const fs::path own = home("user");
  fs::create_directories(own);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(own.c_str(), kUserUid, kUserGid), 0);
  }
  const uid_t uid = root ? kUserUid : ::geteuid();
  const gid_t gid = root ? kUserGid : ::getegid();

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    write(own.string());
    EXPECT_EQ(metaOf(own / ".quelvor_standalone"), (Meta{0755, uid, gid}));
    EXPECT_EQ(metaOf(own / ".quelvor_standalone" / "addons"), (Meta{0755, uid, gid}));
    EXPECT_EQ(metaOf(own / kManifest), (Meta{0644, uid, gid}));
    // Only the manifest itself: no temporary file is left beside it.
    EXPECT_EQ(snapshot(own).size(), 3u);
  }
}

}  // namespace
}  // namespace qrc
