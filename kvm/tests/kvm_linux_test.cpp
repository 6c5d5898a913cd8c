// The receiver injector's lines and fall-backs, the key code tables and the files in /tmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kvm/internal/kvm_linux.h"
#include "kvm/kvm_linux.h"

namespace qrc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An injector with a helper whose lines are recorded, and a recorded engine fall-back.
struct Recorded {
  // `lines` holds what went to the helper, `engine` what went to the fall-back; a test compares
  // either to see which path an event took.
  std::vector<std::string> lines, engine;
  // With `xdotool` false the xdotoolLine callback stays empty, which is how a session without that
  // tool looks to the injector. The callbacks keep a pointer to this object, so it has to outlive
  // the injector and stay where it is.
  KVMEngineFallback fallback(bool xdotool) {
    KVMEngineFallback f;
    f.mouseRel = [this](MouseKind k, int b, std::int64_t dx, std::int64_t dy, std::int64_t s) {
      engine.push_back("rel " + std::to_string(int(k)) + " " + std::to_string(b) + " " +
                       std::to_string(dx) + " " + std::to_string(dy) + " " + std::to_string(s));
    };
    if (xdotool) {
      f.xdotoolLine = [this](std::string_view l) {
        engine.emplace_back(l);
        return true;
      };
    }
    f.setInboundLock = [this](bool a) { engine.push_back(a ? "ACTIVE" : "COOLDOWN"); };
    return f;
  }
  // The three flags are ready, absolute pointer and clipboard, as in the result of
  // ParseKVMReadyLine. The fall-back is given too, though these tests expect the events as helper
  // lines.
  kvmReceiverInput helper(bool abs, bool clip = false) {
    return kvmReceiverInput(
        [this](const std::string& l) {
          lines.push_back(l);
          return true;
        },
        {true, abs, clip}, fallback(true));
  }
};

// The maxima are exclusive: the last pixel is 1919, 1079.
const kvmBounds kFullHD{0, 0, 1920, 1080};

// The expected relative placements fit an eighth of the distance from the centre, cut toward zero:
// (1905 - 960) / 8 = 118.125 gives 118, and (21 - 540) / 8 = -64.875 gives -64. At the centre
// itself the x step is 12, not 0. Wheel steps change sign, and 120 comes out as 10 while 3 stays
// 3.
TEST(KVMReceiver, HelperLines) {
  struct Case {
    std::string what;
    bool abs;
    std::function<void(kvmReceiverInput&)> act;
    std::vector<std::string> want;
  } cases[] = {
      {"wheel 120", false, [](auto& in) { in.SendMouseRel(6, 0, 0, 0, 120); }, {"W -10"}},
      {"wheel -3", false, [](auto& in) { in.SendMouseRel(6, 0, 0, 0, -3); }, {"W 3"}},
      {"wheel 0", false, [](auto& in) { in.SendMouseRel(6, 0, 0, 0, 0); }, {}},
      {"no motion", false, [](auto& in) { in.SendMouseRel(1, 0, 0, 0, 0); }, {}},
      {"buttons",
       false,
       [](auto& in) {
         // Code 2 presses and 3 releases; button 1 is the right one (273) and 2 the middle one
         // (274).
         in.SendMouseRel(2, 1, 0, 0, 0);
         in.SendMouseRel(3, 2, 0, 0, 0);
         // A button number outside the known ones becomes the left button, 272.
         in.SendMouseRel(2, 7, 0, 0, 0);
         // Code 4 adds no line, so four calls give three lines.
         in.SendMouseRel(4, 0, 0, 0, 0);
       },
       {"B 273 1", "B 274 0", "B 272 1"}},
      {"relative placement",
       false,
       [](auto& in) { in.SetCursorPosPx(1905, 540, kFullHD); },
       {"R 118 0"}},
      {"placement at the centre",
       false,
       [](auto& in) { in.SetCursorPosPx(960, 540, kFullHD); },
       {"R 12 0"}},
      {"negative placement truncates toward zero",
       false,
       [](auto& in) { in.SetCursorPosPx(14, 21, kFullHD); },
       {"R -118 -64"}},
      {"absolute placement",
       true,
       [](auto& in) { in.SetCursorPosPx(14, 21, kFullHD); },
       {"A 14 21"}},
      {"absolute motion",
       true,
       [](auto& in) { in.SendMouseMove(3, 4, 100, 200, kFullHD); },
       {"A 100 200"}},
      {"relative motion",
       false,
       [](auto& in) { in.SendMouseMove(-3, 4, 100, 200, kFullHD); },
       {"R -3 4"}},
      {"park",
       true,
       [](auto& in) { in.HideReceiverCursor("left", kFullHD, 0.5); },
       {"H 1918.5 1079.5"}},
      {"no park without absolute pointer",
       false,
       [](auto& in) { in.HideReceiverCursor("left", kFullHD, 0.5); },
       {}},
      {"key by VK", false, [](auto& in) { in.SendKeyRaw(65, 0, "", true); }, {"C 30 1"}},
      {"key by name", false, [](auto& in) { in.SendKeyRaw(0, 0, "Return", false); }, {"K 65293 0"}},
      {"key by nothing known", false, [](auto& in) { in.SendKeyRaw(0, 0, "", true); }, {}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so lines of an earlier case cannot satisfy or spoil this one.
    Recorded r;
    auto in = r.helper(c.abs);
    c.act(in);
    EXPECT_EQ(r.lines, c.want) << c.what;
  }
}

// The status is written whether or not a helper exists to move the pointer away. Both injectors
// share one recorder, so the second check sees the first entry again and one more.
TEST(KVMReceiver, ParkingAlwaysWritesCooldown) {
  Recorded r;
  auto in = r.helper(true);
  in.HideReceiverCursor("left", kFullHD, 0.5);
  EXPECT_EQ(r.engine, std::vector<std::string>{"COOLDOWN"});
  kvmReceiverInput none(r.fallback(false));
  none.HideReceiverCursor("left", kFullHD, 0.5);
  EXPECT_EQ(r.engine, (std::vector<std::string>{"COOLDOWN", "COOLDOWN"}));
}

TEST(KVMReceiver, Clipboard) {
  Recorded r;
  auto noClip = r.helper(false, false);
  // Refused because the helper did not announce clipboard support; no line is sent.
  EXPECT_FALSE(noClip.SetClipboard("hi"));
  auto clip = r.helper(false, true);
  EXPECT_FALSE(clip.SetClipboard(""));
  EXPECT_TRUE(clip.SetClipboard("hi"));
  // One byte over the limit is cut to the limit and still sent, not refused.
  EXPECT_TRUE(clip.SetClipboard(std::string(kKVMClipboardLimit + 1, 'a')));
  // Four attempts, two lines: the refused ones left nothing behind.
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "X aGk=");
  // Two characters for "X " and then base64, whose length is the byte count divided by 3, rounded
  // up, times 4. For "hi" that is (2 + 2) / 3 * 4 = 4 characters, as in "aGk=".
  EXPECT_EQ(r.lines[1].size(), 2 + (kKVMClipboardLimit + 2) / 3 * 4);  // the cut text's base64
  clip.Close();
  EXPECT_FALSE(clip.SetClipboard("after close"));
}

TEST(KVMReceiver, EngineFallbacks) {
  // An X11 session without xdotool: motion to the engine, keys and placement dropped.
  Recorded r;
  kvmReceiverInput noXdo(r.fallback(false));
  noXdo.SendMouseMove(5, -6, 100, 100, kFullHD);
  noXdo.SetCursorPosPx(10, 10, kFullHD);
  noXdo.SendKeyRaw(65, 0, "a", true);
  noXdo.SendMouseRel(6, 0, 0, 0, 2);
  // The engine gets the step 5, -6 and not the target 100, 100. The wheel value keeps its sign
  // here, unlike in the helper's lines.
  EXPECT_EQ(r.engine, (std::vector<std::string>{"rel 1 0 5 -6 0", "rel 6 0 0 0 2"}));

  Recorded x;
  kvmReceiverInput xdo(x.fallback(true));
  xdo.SetCursorPosPx(625, 240, kFullHD);
  // The name wins for a press; the codes are needed when a release comes without one.
  xdo.SendKeyRaw(65, 0, "a", true);
  xdo.SendKeyRaw(0, 0, "Return", true);
  xdo.SendKeyRaw(0, 30, "", true);    // a press without name: not injected
  xdo.SendKeyRaw(162, 0, "", false);  // a release by code: mapped back to its name
  xdo.SendKeyRaw(46, 111, "", false);
  xdo.SendKeyRaw(0, 999, "", false);  // no name for it
  // Seven calls give five lines: the nameless press and the release of the unknown code 999 leave
  // no trace.
  EXPECT_EQ(x.engine,
            (std::vector<std::string>{"mousemove --sync 625 240", "keydown a", "keydown Return",
                                      "keyup Control_L", "keyup Delete"}));
}

// The two suffixes are independent of each other, and text that is no ready line, such as the
// start of a Python error, must leave all three flags false.
TEST(KVMReceiver, ReadyLines) {
  struct Case {
    std::string text;
    bool ready, abs, clip;
  } cases[] = {{"READY_ABS\n", true, true, false},
               {"READY_REL_CLIP\n", true, false, true},
               {"READY_ABS_CLIP\n", true, true, true},
               {"", false, false, false},
               {"Traceback (most", false, false, false}};
  for (const auto& c : cases) {
    const auto r = ParseKVMReadyLine(c.text);
    EXPECT_EQ(r.ready, c.ready) << c.text;
    EXPECT_EQ(r.absMode, c.abs) << c.text;
    EXPECT_EQ(r.clipMode, c.clip) << c.text;
  }
}

// Variables that would steer the helper's Python or its libraries are taken out, and so is the
// agent's token. The saved LD_LIBRARY_PATH_ORIG takes the place of LD_LIBRARY_PATH and lands at
// the end, which is why the expected order differs from the input.
TEST(KVMReceiver, HelperEnvironment) {
  const auto env = KVMHelperEnv({"HOME=/h", "PYTHONPATH=/x", "PYTHONHOME=/y", "LD_LIBRARY_PATH=/b",
                                 "LD_LIBRARY_PATH_ORIG=/usr/lib/orig", "_PYI_FOO=1",
                                 "_MEIPASS2=/tmp/_MEI1", "QUELVOR_REMOTE_TOKEN=secret", "A=1"});
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/h", "A=1", "LD_LIBRARY_PATH=/usr/lib/orig"}));
  // A saved path that itself points into an unpacked bundle is dropped, and so is an empty one; in
  // both cases no LD_LIBRARY_PATH is set at all.
  EXPECT_EQ(KVMHelperEnv({"LD_LIBRARY_PATH_ORIG=/tmp/_MEIabc"}), std::vector<std::string>{});
  EXPECT_EQ(KVMHelperEnv({"LD_LIBRARY_PATH_ORIG="}), std::vector<std::string>{});
}

TEST(KVMKeys, TablesAndSideSpecificWinners) {
  int pairs = 0;
  // 0 means "no code", so this counts the virtual keys that have one.
  for (int vk = 0; vk < 256; ++vk) pairs += KVMVKToEvdev(vk) != 0;
  EXPECT_EQ(pairs, 87);
  struct Case {
    // Several virtual keys may share an evdev code: 17 and 162 both give 29. The values 0, 255 and
    // -1 check that keys without an entry or out of range give 0.
    int vk, evdev;
  } toEvdev[] = {{27, 1},    {48, 11},  {57, 10},  {17, 29}, {162, 29}, {122, 87},
                 {165, 100}, {46, 111}, {93, 127}, {0, 0},   {255, 0},  {-1, 0}};
  for (auto c : toEvdev) EXPECT_EQ(KVMVKToEvdev(c.vk), c.evdev) << c.vk;
  struct Back {
    // On the way back one of the sharers has to win, and it is the one that names a side: 29 gives
    // 162, not 17.
    int evdev, vk;
  } toVK[] = {{29, 162}, {42, 160}, {56, 164}, {97, 163}, {54, 161},  {100, 165},
              {30, 65},  {111, 46}, {55, 0},   {0, 0},    {100000, 0}};
  for (auto c : toVK) EXPECT_EQ(KVMEvdevToVK(c.evdev), c.vk) << c.evdev;
  // Every evdev code of the table has a name for the injectors that take names.
  for (int vk = 0; vk < 256; ++vk) {
    // Keys without a code give 0 and are skipped.
    if (int ev = KVMVKToEvdev(vk)) {
      EXPECT_FALSE(XdotoolKeyNameForEvdev(ev).empty()) << ev;
    }
  }
}

// A private folder standing for /tmp.
class TmpFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs at the same time apart.
    dir_ = fs::temp_directory_path() / ("kvm_tmp_" + std::to_string(::getpid()));
    // Clears what an aborted run with the same id may have left, since tests count the entries
    // here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setKVMTmpDirForTesting(dir_.string());
  }
  void TearDown() override {
    // The folder is a process-wide setting, so it is put back for tests that run later.
    setKVMTmpDirForTesting("/tmp");
    fs::remove_all(dir_);
  }
  // A file that cannot be opened reads as "", the same as an empty one.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(TmpFiles, InboundStatusFile) {
  // The user id in the name gives users of a shared folder different files.
  EXPECT_EQ(kvmInboundLockPath(),
            dir_.string() + "/quelvor_kvm_inbound_" + std::to_string(::getuid()) + ".lock");
  ::umask(0);  // the mode is set explicitly, whatever the umask
  kvmSetInboundLock(true);
  EXPECT_EQ(read(kvmInboundLockPath()), "ACTIVE\n");
  kvmSetInboundLock(false);
  EXPECT_EQ(read(kvmInboundLockPath()), "COOLDOWN\n");
  // With the umask at 0 a file created with default modes would be open to others, so 0600 here
  // proves that the mode was set.
  EXPECT_EQ(fs::status(kvmInboundLockPath()).permissions(), fs::perms(0600));
  ::umask(022);
}

TEST_F(TmpFiles, PlantedLinksAreNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  // The link takes the status file's name before the first write.
  fs::create_symlink(victim, kvmInboundLockPath());
  kvmSetInboundLock(true);
  EXPECT_EQ(read(victim), "precious");
  // The link is also not replaced: a taken name is left as it is.
  EXPECT_TRUE(fs::is_symlink(kvmInboundLockPath()));
  // The cache read does not follow one either.
  fs::create_symlink(victim, kvmClipCachePath());
  EXPECT_EQ(readOwnFileHead(dir_.string(), fs::path(kvmClipCachePath()).filename(), 100),
            std::nullopt);
}

TEST_F(TmpFiles, OnlyOwnRegularFilesAreRead) {
  const std::string name = "f";
  // Longer than the limit, so the read has to stop at the limit instead of failing.
  std::ofstream(dir_ / name) << std::string(200000, 'z');
  const auto head = readOwnFileHead(dir_.string(), name, kKVMClipboardLimit);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), kKVMClipboardLimit);
  // Giving a file away takes root; without it the test stops here.
  ASSERT_EQ(::chown((dir_ / name).c_str(), 65534, 65534), 0) << "needs root";
  EXPECT_EQ(readOwnFileHead(dir_.string(), name, 10), std::nullopt);
  // A plain open for reading waits on a pipe without a writer, so a wrong order of open and type
  // check would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(readOwnFileHead(dir_.string(), "fifo", 10), std::nullopt);  // and does not block
  EXPECT_EQ(readOwnFileHead(dir_.string(), "missing", 10), std::nullopt);
}

TEST_F(TmpFiles, AnotherUsersStatusFileIsLeftAlone) {
  // Planted by another user: in the real /tmp the sticky bit would refuse the replace anyway.
  std::ofstream(kvmInboundLockPath()) << "ACTIVE\n";
  ASSERT_EQ(::chown(kvmInboundLockPath().c_str(), 1002, 1002), 0) << "needs root";
  EXPECT_TRUE(kvmInboundLockForeign());
  // Both values are tried. The first would turn the text into COOLDOWN if it got through; the
  // second would restore ACTIVE, and then the owner check below would catch it, because a replaced
  // file belongs to the caller.
  kvmSetInboundLock(false);
  kvmSetInboundLock(true);
  EXPECT_EQ(read(kvmInboundLockPath()), "ACTIVE\n");
  struct stat st {};
  ASSERT_EQ(::stat(kvmInboundLockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1002u);
  // Nothing is left beside it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // Gone again: written as usual.
  fs::remove(kvmInboundLockPath());
  // The answer follows the present state of the name and is not remembered.
  EXPECT_FALSE(kvmInboundLockForeign());
  kvmSetInboundLock(false);
  EXPECT_EQ(read(kvmInboundLockPath()), "COOLDOWN\n");
}

TEST_F(TmpFiles, AHugeClipboardReadsAsItsHead) {
  // An xclip that prints 5 MiB: more than any tool output is let to be, far more than is sent.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // The script prints 5 * 1024 * 1024 bytes of "q". The old PATH stays behind the new folder, so
  // `head` and `tr` are still found.
  std::ofstream(bin / "xclip") << "#!/bin/sh\nexec head -c 5242880 /dev/zero | tr '\\0' q\n";
  fs::permissions(bin / "xclip", fs::perms(0755));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  ::setenv("DISPLAY", ":kvm-test", 1);
  // Has to run before PATH is restored, as the tool is looked up by name.
  const std::string text = kvmReadClipboardText();
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("DISPLAY");
  // Too much output yields the first part up to the limit, not an empty text.
  EXPECT_EQ(text, std::string(kKVMClipboardLimit, 'q'));
}

TEST(KVMReceiver, AHelperGivenUpIsNotReplacedByTheEngine) {
  // A helper that reports ready and then reads nothing: its pipe fills and it is given up.
  ::setenv("WAYLAND_DISPLAY", "wayland-kvm-test", 1);
  // WAYLAND_DISPLAY is needed just for this call, where the path is chosen, and is removed right
  // after.
  auto in = kvmAcquireReceiverInput(
      "import sys, time\nprint('READY_REL', flush=True)\ntime.sleep(30)\n", 10s);
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(in->HasHelper());
  const std::string line(4000, '1');
  bool gaveUp = false;
  // A Linux pipe holds 64 KiB by default, about sixteen of these lines of some 4000 bytes, so 100
  // tries are more than enough to fill it. The loop ends at the first refusal.
  for (int i = 0; i < 100 && !gaveUp; ++i) gaveUp = !in->sendLine("R " + line + " 0");
  ASSERT_TRUE(gaveUp);
  // The fall-back is chosen at start only: later events fail, they do not change path.
  EXPECT_TRUE(in->HasHelper());
  // Even a short line is refused now: giving up is final.
  EXPECT_FALSE(in->sendLine("R 1 0"));
  in->Close();
}

// On this desktop the text comes from the cache file, cut to the same limit as a tool's output.
TEST_F(TmpFiles, GnomeClipboardReadsTheCache) {
  std::ofstream(kvmClipCachePath()) << std::string(200000, 'c');
  ::setenv("WAYLAND_DISPLAY", "wayland-kvm-test", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  // XDG_CURRENT_DESKTOP may list several names, parted by colons; one match is enough.
  EXPECT_TRUE(isGnomeWaylandSession());
  EXPECT_EQ(kvmReadClipboardText(), std::string(kKVMClipboardLimit, 'c'));
  ::setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  ::setenv("DESKTOP_SESSION", "Pop", 1);
  // DESKTOP_SESSION alone also decides, although the other variable names a different desktop.
  EXPECT_TRUE(isGnomeWaylandSession());
  ::unsetenv("DESKTOP_SESSION");
  EXPECT_FALSE(isGnomeWaylandSession());
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace qrc
