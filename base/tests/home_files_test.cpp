/*
 * Exercises file replacement and bounded reads beneath a home folder in which somebody else may
 * have planted links, FIFOs or odd names. The fixture builds a home and a sibling folder outside
 * it; tests plant entries, open the home, then call the code under test. Whole-tree snapshots
 * taken before and after show that a refused write changed nothing on either side, and that a
 * successful one changed just its own file. Lower-level cases work on a folder descriptor and
 * supply their own temporary names.
 */
#include "base/home_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

namespace qrc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These must differ from root's ids, or the ownership test could not tell a handed-over file from
// one left with its creator.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// A file that cannot be opened reads as an empty string, so a test that expects content also
// proves the file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the content
// is in place before the next step looks at it.
void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// lstat reports on a link itself, not its target. The mask drops the file type bits and keeps the
// permission, set-id and sticky bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

Owner ownerOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid};
}

// Every entry below `dir`: its kind, and a file's content and mode or a link's target. Links
// are listed, not followed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by relative path and sorted, so two snapshots compare equal whatever order the directory
  // listing had.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto& p = it->path();
    const auto rel = p.lexically_relative(dir).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(p).string();
    } else if (fs::is_regular_file(st)) {
      // The mode is printed in decimal: 0644 appears as "file 420 ...". Expected entries must be
      // built with std::to_string too.
      out[rel] = "file " + std::to_string(modeOf(p)) + " " + readAll(p);
    } else if (fs::is_directory(st)) {
      out[rel] = "dir " + std::to_string(modeOf(p));
    } else {
      // FIFOs land here unopened; reading one with no writer would block the test.
      out[rel] = "other";
    }
  }
  return out;
}

// A home with a folder beside it that stands for everything outside the home.
class HomeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qrc-home-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and `tmpl` holds the
    // real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    outside_ = root_ / "outside";
    fs::create_directories(home_);
    fs::create_directories(outside_ / "sub");
    writeFile(outside_ / "victim", "precious");
    // 0600 differs from the 0644 given to replaced files, so a stray mode change on the victim
    // would show in a snapshot.
    fs::permissions(outside_ / "victim", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);  // removes links, never what they point at
  }

  // Home and outside are siblings under the root, which makes "../outside/victim" a path that
  // would really reach the victim from the home.
  fs::path root_, home_, outside_;
};

// Restores the umask when the test ends.
class UmaskScope {
 public:
  // The umask belongs to the whole process, so it must be put back before other tests create
  // files.
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(HomeFilesTest, LinkAtAnyStepStopsTheWriteAndLeavesItsTargetAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home, const fs::path& outside)> plant;
    bool written;  // a hard link is a regular file: it is replaced, its other name untouched
  } cases[] = {
      {"home-level folder link",
       [](auto& h, auto& o) { fs::create_directory_symlink(o, h / "app"); }, false},
      {"inner folder link",
       [](auto& h, auto& o) {
         // The first step is a real folder and the second a link, so checking just the first step
         // would not be enough.
         fs::create_directory(h / "app");
         fs::create_directory_symlink(o / "sub", h / "app" / "addons");
       },
       false},
      {"file link",
       [](auto& h, auto& o) {
         fs::create_directories(h / "app" / "addons");
         fs::create_symlink(o / "victim", h / "app" / "addons" / "out.json");
       },
       false},
      {"dangling file link",
       [](auto& h, auto& o) {
         fs::create_directories(h / "app" / "addons");
         // Opening this link with plain creation flags would make the missing target, so a new
         // entry outside would give it away.
         fs::create_symlink(o / "new-file", h / "app" / "addons" / "out.json");
       },
       false},
      {"dangling folder link",
       [](auto& h, auto& o) { fs::create_directory_symlink(o / "new-dir", h / "app"); }, false},
      {"hard link at the file",
       [](auto& h, auto& o) {
         fs::create_directories(h / "app" / "addons");
         // Both names share one inode: writing in place would change the victim as well, whereas
         // putting a new file under this name leaves it alone.
         fs::create_hard_link(o / "victim", h / "app" / "addons" / "out.json");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directory(home_);
    c.plant(home_, outside_);
    // Taken after planting, so the planted entries belong to the baseline and must survive a
    // refused write.
    const auto outsideBefore = snapshot(outside_);
    auto homeBefore = snapshot(home_);

    auto home = HomeDir::Open(home_);
    ASSERT_TRUE(home);
    EXPECT_EQ(home->ReplaceFile("app/addons/out.json", "{}"), c.written);

    EXPECT_EQ(snapshot(outside_), outsideBefore);
    EXPECT_EQ(readAll(outside_ / "victim"), "precious");
    if (c.written) {
      // The folders exist already in the one case that is written, so a single entry changes. For
      // refused cases the unchanged map also rules out leftover temporary files and half-made
      // folders.
      homeBefore["app/addons/out.json"] = "file " + std::to_string(0644) + " {}";
    }
    EXPECT_EQ(snapshot(home_), homeBefore);
  }
}

TEST_F(HomeFilesTest, PathsCannotLeaveTheirFolder) {
  auto home = HomeDir::Open(home_);
  ASSERT_TRUE(home);
  for (const char* rel :
       {"../outside/victim", "app/../../outside/victim", "./x", "a//b", "", "/x", "app/"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(home->ReplaceFile(rel, "x"));
    // The bound of 100 exceeds the victim's 8 bytes, so a refusal here comes from the path and not
    // from the size.
    EXPECT_EQ(home->ReadFile(rel, 100), std::nullopt);
  }
  // Even "app/../../outside/victim" must be refused before its first step is created.
  EXPECT_EQ(snapshot(home_).size(), 0u);
  EXPECT_EQ(readAll(outside_ / "victim"), "precious");
}

// Under umask 077 a plain creation with 0644 would give 0600 and a folder asked for as 0755 would
// become 0700, so exact modes cannot rest on the creation call alone.
TEST_F(HomeFilesTest, ModesAreExactWhateverTheUmask) {
  for (const mode_t mask : {mode_t{002}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(home_);
    fs::create_directories(home_ / "kept");
    fs::permissions(home_ / "kept", fs::perms::owner_all);
    writeFile(home_ / "kept" / "old.json", "old");
    fs::permissions(home_ / "kept" / "old.json", fs::perms::owner_read | fs::perms::owner_write);
    // Set after the preparation and restored at the end of each round, so the mask covers the
    // calls under test and not the next round's set-up.
    UmaskScope um(mask);

    auto home = HomeDir::Open(home_);
    ASSERT_TRUE(home);
    ASSERT_TRUE(home->ReplaceFile("app/addons/out.json", "{\"a\":1}"));
    ASSERT_TRUE(home->ReplaceFile("kept/old.json", "new"));

    EXPECT_EQ(modeOf(home_ / "app"), 0755u);
    EXPECT_EQ(modeOf(home_ / "app" / "addons"), 0755u);
    EXPECT_EQ(modeOf(home_ / "app" / "addons" / "out.json"), 0644u);
    EXPECT_EQ(readAll(home_ / "app" / "addons" / "out.json"), "{\"a\":1}");
    // A folder that was there keeps its mode; a replaced file gets the mode asked for.
    EXPECT_EQ(modeOf(home_ / "kept"), 0700u);
    EXPECT_EQ(modeOf(home_ / "kept" / "old.json"), 0644u);
    EXPECT_EQ(readAll(home_ / "kept" / "old.json"), "new");
    // Nothing but the files themselves is left: the temporary files were renamed.
    EXPECT_EQ(snapshot(home_).size(), 5u);
  }
}

TEST_F(HomeFilesTest, RootHandsNewFilesAndFoldersToTheHomesOwner) {
  // Giving a file to another user takes privilege, so other accounts skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The chown below is not recursive: this folder stays root's inside a home that belongs to
  // someone else.
  fs::create_directory(home_ / "kept");
  ASSERT_EQ(::chown(home_.c_str(), kOtherUid, kOtherGid), 0);

  auto home = HomeDir::Open(home_);
  ASSERT_TRUE(home);
  ASSERT_TRUE(home->ReplaceFile("app/addons/out.json", "{}"));
  // The parent here is root's, so the new entries must take their owner from the home and not from
  // the nearest folder.
  ASSERT_TRUE(home->ReplaceFile("kept/new/out.json", "{}"));

  const Owner other{kOtherUid, kOtherGid};
  for (const char* rel :
       {"app", "app/addons", "app/addons/out.json", "kept/new", "kept/new/out.json"}) {
    EXPECT_EQ(ownerOf(home_ / rel), other) << rel;
  }
  EXPECT_EQ(ownerOf(home_ / "kept"), (Owner{0, 0}));  // not created here: left as it was
}

TEST_F(HomeFilesTest, PlantedAndLeftOverTemporaryNamesAreSkipped) {
  const fs::path dir = home_ / "app";
  fs::create_directory(dir);
  fs::create_symlink(outside_ / "victim", dir / "t-link");
  fs::create_hard_link(outside_ / "victim", dir / "t-hard");
  writeFile(dir / "t-stale", "left over from a crash");
  ASSERT_EQ(::mkfifo((dir / "t-fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "t-dir");
  fs::create_symlink(outside_ / "new-file", dir / "t-dangling");
  // The order matters: the attempt number indexes this list, so each kind of obstacle has its
  // turn.
  const std::vector<std::string> planted = {"t-link", "t-hard",     "t-stale",
                                            "t-fifo", "t-dangling", "t-dir"};
  const auto before = snapshot(dir);
  const auto outsideBefore = snapshot(outside_);
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  // Attempts 0 to 5 yield taken names and later ones "t-fresh", so success requires the call to go
  // on past every planted entry.
  auto names = [&](std::string_view, int attempt) {
    return attempt < static_cast<int>(planted.size()) ? planted[attempt] : "t-fresh";
  };
  ASSERT_TRUE(ReplaceFileAt(fd.Get(), "out.json", "{}", 0644, std::nullopt, names));
  auto after = snapshot(dir);
  // The erase count proves the file was created. Comparing the rest then shows that "t-fresh" is
  // gone and the planted entries are intact.
  EXPECT_EQ(after.erase("out.json"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(snapshot(outside_), outsideBefore);

  // When every name is taken, nothing is written and nothing is left behind.
  auto onlyPlanted = [&](std::string_view, int attempt) {
    // Wraps round, so attempt 6 offers "t-link" again and a free name never comes; the call has to
    // stop by its own limit.
    return planted[attempt % planted.size()];
  };
  EXPECT_FALSE(ReplaceFileAt(fd.Get(), "other.json", "{}", 0644, std::nullopt, onlyPlanted));
  EXPECT_FALSE(fs::exists(dir / "other.json"));
  // A folder at the name itself is not replaced.
  EXPECT_FALSE(ReplaceFileAt(fd.Get(), "t-dir", "{}", 0644, std::nullopt));
  after = snapshot(dir);
  // The first call's file is still there and is not in the baseline, so it is taken out before
  // comparing.
  after.erase("out.json");
  EXPECT_EQ(after, before);
  EXPECT_EQ(readAll(outside_ / "victim"), "precious");
}

// Runs the read on a thread with a deadline; a read stuck on a FIFO is freed by opening the
// FIFO for writing, and the case fails.
std::optional<std::string> readWithDeadline(const HomeDir& home, const fs::path& full,
                                            const std::string& rel, std::size_t max) {
  // The lambda holds references and the future of std::async waits in its destructor, so a stuck
  // read has to be released rather than abandoned.
  auto f = std::async(std::launch::async, [&] { return home.ReadFile(rel, max); });
  if (f.wait_for(5s) == std::future_status::ready) return f.get();
  ADD_FAILURE() << rel << ": read did not return";
  // Each check waits up to 100 ms, so this goes on for about 5 s beyond the first deadline.
  for (int i = 0; i < 50 && f.wait_for(100ms) != std::future_status::ready; ++i) {
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is there, so the
    // rescue cannot hang itself. Once it succeeds, a reader blocked in open proceeds, and closing
    // the descriptor gives it end of file.
    const int w = ::open(full.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  return f.get();
}

TEST_F(HomeFilesTest, ReadsOnlyBoundedRegularFiles) {
  constexpr std::size_t kMax = 64;
  // It has the same name as the file under test, so a read that followed a linked folder would
  // find a real 20-byte file, well within the bound, and return it.
  writeFile(outside_ / "token.txt", "token-from-elsewhere");
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
    // An empty file must give an empty string, which differs from nullopt, the answer for anything
    // refused or missing.
    std::optional<std::string> want;
  } cases[] = {
      {"plain file", [](auto& f, auto&) { writeFile(f, "a-token\n"); }, "a-token\n"},
      {"empty file", [](auto& f, auto&) { writeFile(f, ""); }, ""},
      {"exactly the bound", [](auto& f, auto&) { writeFile(f, std::string(kMax, 'x')); },
       std::string(kMax, 'x')},
      {"one byte over the bound", [](auto& f, auto&) { writeFile(f, std::string(kMax + 1, 'x')); },
       std::nullopt},
      {"large sparse file",
       [](auto& f, auto&) {
         writeFile(f, "");
         // Extends the file to 314572800 bytes without writing data, so the case costs little disk
         // space where the file system supports holes.
         fs::resize_file(f, 300u << 20);
       },
       std::nullopt},
      {"fifo", [](auto& f, auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, std::nullopt},
      {"link to /dev/zero", [](auto& f, auto&) { fs::create_symlink("/dev/zero", f); },
       std::nullopt},
      {"link to a real file elsewhere",
       [](auto& f, auto& o) { fs::create_symlink(o / "token.txt", f); }, std::nullopt},
      {"folder at the name", [](auto& f, auto&) { fs::create_directory(f); }, std::nullopt},
      {"folder step is a link",
       [](auto& f, auto& o) {
         // The folder is still empty here, so a plain remove works; its name must be free before
         // the link can take it.
         fs::remove(f.parent_path());
         fs::create_directory_symlink(o, f.parent_path());
       },
       std::nullopt},
      {"missing", [](auto&, auto&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_ / "app");
    // The planted path and the relative path passed below must name the same file, since the
    // deadline helper opens the full one to release a stuck read.
    const fs::path file = home_ / "app" / "token.txt";
    c.plant(file, outside_);
    auto home = HomeDir::Open(home_);
    ASSERT_TRUE(home);
    EXPECT_EQ(readWithDeadline(*home, file, "app/token.txt", kMax), c.want);
  }
}

TEST_F(HomeFilesTest, HomeItselfMustBeADirectory) {
  EXPECT_FALSE(HomeDir::Open((outside_ / "victim").string()));
  EXPECT_FALSE(HomeDir::Open((root_ / "missing").string()));
  auto home = HomeDir::Open(home_.string());
  ASSERT_TRUE(home);
  // The target does not exist, so a presence check that followed links would report this entry as
  // absent.
  fs::create_directory_symlink(outside_ / "missing", home_ / "dangling");
  EXPECT_TRUE(home->Has("dangling"));  // present as anything, a link included
  EXPECT_FALSE(home->Has("absent"));
}

}  // namespace
}  // namespace qrc
