#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "base/tests/fd_test_util.h"
#include "engine/engine_linux.h"
#include "engine/tests/desktop_servers.h"
#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeTools;
using testing::ScopedEnv;

TEST(KeyNames, Keysyms) {
  struct Case {
    std::string name;
    int want;
  } cases[] = {{" Ctrl ", 65507}, {"F5", 65474},  {"f5", 65474},  {"f12", 65481},
               {"f13", 0},        {"a", 97},      {"A", 65},      {"\xC3\xA9", 0x010000E9},
               {"ab", 0},         {"del", 65535}, {"cmd", 65515}, {" ", 32},
               {"f0", 0},         {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(mapKeySymInt(c.name), c.want) << c.name;
}

TEST(KeyNames, Xdotool) {
  struct Case {
    std::string name, want;
  } cases[] = {{"PgUp", "Prior"}, {" esc ", "Escape"}, {"win", "Super_L"},
               {"f5", "F5"},      {"F12", "F12"},      {"fox", "FOX"},
               {"x", "x"},        {" q", "q"},         {"delete", "Delete"}};
  for (const auto& c : cases) EXPECT_EQ(mapLinuxKeySym(c.name), c.want) << c.name;
}

// Whatever xdotool would read as more than one key name (or as a command, a key code or a
// keysym number) has no xdotool name.
TEST(KeyNames, XdotoolGetsOnlyKeyNames) {
  const std::string cases[] = {"a exec touch f",
                               "a\nexec",
                               "a\rb",
                               "a\tb",
                               "a;b",
                               "a'b",
                               std::string("a\0b", 3),
                               "\x7F",
                               "a-b",
                               "exec",
                               "EXEC",
                               "Exec",
                               "getmouselocation",
                               "windowkill",
                               "click",
                               "119",
                               "0xffff",
                               "_a",
                               "\xC3\xA9",
                               "a\xC2\xA0"
                               "b",
                               "f\nx",
                               "f;",
                               std::string(33, 'a'),
                               std::string(5000, 'b'),
                               "",
                               "   ",
                               ","};
  for (const auto& name : cases) EXPECT_EQ(mapLinuxKeySym(name), "") << Quote(name);
  // The shapes that stay: X key names as they are spelt.
  const std::string keep[] = {"Control_L", "KP_Delete", "XF86AudioMute",     "a",
                              "Z",         "7",         std::string(32, 'a')};
  for (const auto& name : keep) EXPECT_EQ(mapLinuxKeySym(name), name);
}

// An engine whose monitor list is one 1920x1080 monitor at (1920, 0) after a 1280x720 one.
class InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("xrandr",
               "A connected primary 1280x720+0+0\n   1280x720  60.00*\n"
               "B connected 1920x1080+1920+0\n   1920x1080  60.00*\n");
  }
  // The Wayland channel on a pipe we read from.
  void WithChannel(NativeEngine& e) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_.Reset(fds[0]);
    e.setWaylandInput(std::make_shared<waylandPortalInput>(UniqueFd(fds[1])));
  }
  std::vector<std::string> ChannelLines() { return testing::readLinesUntilQuiet(read_.Get(), 50); }
  // A fake xdotool that keeps every line it reads and the arguments of other calls. The
  // persistent one leaves its process id behind.
  std::string FakeXdotool() {
    tools_.AddScript("xdotool", "if [ \"$1\" = - ]; then echo $$ > '" + tools_.Dir() +
                                    "/xdo-pid'; exec cat >> '" + tools_.Dir() +
                                    "/xdo-lines'; fi\necho \"$@\" >> '" + tools_.Dir() +
                                    "/xdo-args'");
    return tools_.Dir() + "/xdotool";
  }
  // Kills the persistent fake and waits until it has gone.
  void KillFakeXdotool() {
    const auto pid = File("xdo-pid", 1);
    ASSERT_EQ(pid.size(), 1u);
    const pid_t p = std::stoi(pid[0]);
    ASSERT_EQ(::kill(p, SIGKILL), 0);
    for (int i = 0; i < 200 && ::kill(p, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    std::filesystem::remove(tools_.Dir() + "/xdo-pid");
  }
  std::vector<std::string> File(const std::string& name, std::size_t atLeast = 0) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      std::ifstream in(tools_.Dir() + "/" + name);
      for (std::string l; std::getline(in, l);) out.push_back(l);
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  FakeTools tools_;
  ScopedEnv display_{"DISPLAY", ":99"};
  UniqueFd read_;
};

TEST_F(InjectionTest, WaylandChannelLines) {
  NativeEngine e({.xdotool = "/nonexistent"});
  WithChannel(e);
  e.SendMouse(1, MouseKind::kMove, 0, 0, 1.5f, -0.2f);
  e.SendMouse(1, MouseKind::kClick, 1, 0, 0.25f, 0.5f);
  e.SendMouse(0, MouseKind::kDoubleClick, 2, 0, 0.5f, 0.5f);
  for (int delta : {-120, 10, 600, 0}) e.SendMouse(0, MouseKind::kWheel, 0, delta, 0.5f, 0.5f);
  e.SendMouseRel(MouseKind::kMove, 0, 0, 0, 0);
  e.SendMouseRel(MouseKind::kMove, 0, -3, 4, 0);
  e.SendMouseRel(MouseKind::kWheel, 0, 0, 0, 0);
  e.SendMouseRel(MouseKind::kWheel, 0, 0, 0, 30);
  e.SendKeyCombo("ctrl+alt+del");
  e.SendKeyCombo("nothing+mapped");
  e.SendTextUTF8("a\tB\n\xC3\xA9");
  EXPECT_EQ(ChannelLines(), (std::vector<std::string>{"M 1.00000 0.00000",
                                                      "M 0.25000 0.50000",
                                                      "B 273 1",
                                                      "B 273 0",
                                                      "M 0.50000 0.50000",
                                                      "B 274 1",
                                                      "B 274 0",
                                                      "B 274 1",
                                                      "B 274 0",
                                                      "W 3",
                                                      "W -1",
                                                      "W -15",
                                                      "W 0",
                                                      "R -3 4",
                                                      "W -10",
                                                      "K 65507 1",
                                                      "K 65513 1",
                                                      "K 65535 1",
                                                      "K 65535 0",
                                                      "K 65513 0",
                                                      "K 65507 0",
                                                      "K 97 1",
                                                      "K 97 0",
                                                      "K 65289 1",
                                                      "K 65289 0",
                                                      "K 66 1",
                                                      "K 66 0",
                                                      "K 65293 1",
                                                      "K 65293 0",
                                                      "K 16777449 1",
                                                      "K 16777449 0"}));
}

TEST_F(InjectionTest, XdotoolLinesThroughOnePersistentProcess) {
  NativeEngine e({.xdotool = FakeXdotool()});
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.5f, 0.5f);   // 959.5 and 539.5 round up
  e.SendMouse(1, MouseKind::kDown, 1, 0, 1.7f, -0.2f);  // clamped: last column, top row
  e.SendMouse(0, MouseKind::kUp, 2, 0, 0.0f, 1.0f);
  e.SendMouse(0, MouseKind::kClick, 0, 0, 0.0f, 0.0f);
  e.SendMouse(0, MouseKind::kDoubleClick, 0, 0, 0.0f, 0.0f);
  // An index past the end: the last monitor.
  e.SendMouse(9, MouseKind::kWheel, 0, -120, 0.0f, 0.0f);
  e.SendMouse(0, MouseKind::kWheel, 0, 10, 0.0f, 0.0f);
  e.SendMouse(0, MouseKind::kWheel, 0, 600, 0.0f, 0.0f);
  e.SendMouseRel(MouseKind::kMove, 0, 0, 0, 0);
  e.SendMouseRel(MouseKind::kMove, 0, 5, -6, 0);
  e.SendMouseRel(MouseKind::kDown, 1, 0, 0, 0);
  e.SendMouseRel(MouseKind::kUp, 2, 0, 0, 0);
  e.SendMouseRel(MouseKind::kWheel, 0, 0, 0, 0);
  e.SendMouseRel(MouseKind::kWheel, 0, 0, 0, -20);
  e.SendPen(1, PenAction::kDown, 0, 0, 0, /*barrel=*/true, false, 0.5f, 0.5f, 1.0f);
  e.SendPen(1, PenAction::kLeave, 0, 0, 0, false, false, 0.5f, 0.5f, 1.0f);  // leave: nothing
  e.SendKeyCombo(" ctrl+alt+del ");
  e.SendKeyCombo("+");
  // The first move of a new process goes without --sync: the pointer may already be there.
  EXPECT_EQ(File("xdo-lines", 15),
            (std::vector<std::string>{
                "mousemove 2880 540", "mousemove 3839 0 mousedown 3", "mousemove 0 719 mouseup 2",
                "mousemove 0 0 click 1", "mousemove 0 0 click --repeat 2 --delay 60 1",
                "mousemove 1920 0 click --repeat 3 5", "mousemove 0 0 click --repeat 1 4",
                "mousemove 0 0 click --repeat 10 4", "mousemove_relative -- 5 -6", "mousedown 3",
                "mouseup 2", "click --repeat 1 4", "click --repeat 10 5",
                "mousemove 2880 540 mousedown 3", "key --clearmodifiers ctrl+alt+Delete"}));
  e.SendTextUTF8("héllo wörld");
  EXPECT_EQ(File("xdo-args", 1),
            std::vector<std::string>{"type --clearmodifiers --delay 0 -- héllo wörld"});
  e.Shutdown();
}

TEST_F(InjectionTest, XdotoolRestartsAfterItDies) {
  NativeEngine e({.xdotool = FakeXdotool()});
  EXPECT_TRUE(e.sendXdotoolLine("first"));
  File("xdo-lines", 1);
  KillFakeXdotool();
  const bool landed = e.sendXdotoolLine("maybe-lost");  // fails, or lands in a new process
  EXPECT_TRUE(e.sendXdotoolLine("second"));
  const auto lines = File("xdo-lines", landed ? 3 : 2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines.back(), "second");
  e.Shutdown();
}

TEST_F(InjectionTest, YdotoolWithoutADisplay) {
  ScopedEnv noDisplay("DISPLAY", "");
  tools_.AddScript("ydotool", "echo \"$@\" >> '" + tools_.Dir() + "/ydo'");
  NativeEngine e({.xdotool = FakeXdotool(), .ydotool = tools_.Dir() + "/ydotool"});
  e.SendMouse(0, MouseKind::kDoubleClick, 0, 0, 0.5f, 0.5f);  // double click: nothing on this path
  e.SendMouse(1, MouseKind::kClick, 1, 0, 0.5f, 0.5f);
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.0f, 0.0f);
  e.SendMouseRel(MouseKind::kMove, 0, 3, 0, 0);
  e.SendMouseRel(MouseKind::kWheel, 0, 0, 0, 3);  // nothing
  e.SendKeyCombo("ctrl+c");                       // no key combinations on this path
  e.SendTextUTF8("hi there");
  EXPECT_EQ(File("ydo"),
            (std::vector<std::string>{"mousemove --absolute -x 2880 -y 540", "click 0xC1",
                                      "mousemove --absolute -x 1920 -y 0", "mousemove -x 3 -y 0",
                                      "type -- hi there"}));
  EXPECT_TRUE(File("xdo-lines").empty());
}

// Key combinations that try to leave their line, pass a command, or smuggle a second name:
// each is dropped whole. Around them, well-formed ones still pass.
TEST_F(InjectionTest, HostileKeyCombosNeverReachXdotool) {
  NativeEngine e({.xdotool = FakeXdotool()});
  struct Case {
    std::string keys, line;  // the line written, "" for none
  } cases[] = {
      {"ctrl+c", "key --clearmodifiers ctrl+c"},
      {"a exec touch /tmp/x", ""},
      {"a\nexec touch /tmp/x", ""},
      {"ctrl+a\rexec touch /tmp/x", ""},
      {"a\texec", ""},
      {"ctrl+a;touch", ""},
      {std::string("ctrl+a\0exec", 11), ""},
      {"ctrl+" + std::string(4000, 'x'), ""},
      {"a++b", ""},
      {"ctrl+", ""},
      {"+a", ""},
      {"ctrl+\xC3\xA9", ""},
      {"ctrl+\xE2\x80\xAE"
       "a",
       ""},
      {"exec", ""},
      {"ctrl+EXEC", ""},
      {"getactivewindow", ""},
      {"ctrl+alt+119", ""},
      {"\x1B[A", ""},
      {" shift + tab ", "key --clearmodifiers shift+Tab"},
      {"ctrl+\xC2\xA0v", "key --clearmodifiers ctrl+v"},  // a no-break space is white space
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    e.SendKeyCombo(c.keys);
    if (!c.line.empty()) want.push_back(c.line);
  }
  const auto lines = File("xdo-lines", want.size());
  EXPECT_EQ(lines, want);
  e.Shutdown();
}

// Typed text goes to a separate `xdotool type` as one argument, never as a line of the
// persistent process; control characters other than tab and line ends do not reach it.
TEST_F(InjectionTest, TypedTextStaysText) {
  tools_.AddScript("ydotool", "printf '%s|' \"$@\" >> '" + tools_.Dir() + "/ydo'");
  tools_.AddScript("xdotool", "if [ \"$1\" = - ]; then exec cat >> '" + tools_.Dir() +
                                  "/xdo-lines'; fi\nprintf '%s|' \"$@\" >> '" + tools_.Dir() +
                                  "/xdo-args'");
  NativeEngine e({.xdotool = tools_.Dir() + "/xdotool", .ydotool = tools_.Dir() + "/ydotool"});
  const std::string hostile = "a\nexec touch /tmp/x\r\n\x1B[A\x7F\tz\0!\xC2\x85\xFF"s;
  const std::string typed = "a\nexec touch /tmp/x\n\n[A\tz!\xEF\xBF\xBD";
  e.SendTextUTF8(hostile);
  e.SendTextUTF8("\x01\x02");  // nothing left to type: no call
  {
    ScopedEnv noDisplay("DISPLAY", "");
    e.SendTextUTF8(hostile);
  }
  std::ifstream xa(tools_.Dir() + "/xdo-args"), ya(tools_.Dir() + "/ydo");
  std::stringstream xs, ys;
  xs << xa.rdbuf();
  ys << ya.rdbuf();
  EXPECT_EQ(xs.str(), "type|--clearmodifiers|--delay|0|--|" + typed + "|");
  EXPECT_EQ(ys.str(), "type|--|" + typed + "|");
  EXPECT_TRUE(File("xdo-lines").empty());
}

// The line writer itself refuses what no caller of the engine should write: a line that
// holds a control character or leaves printable ASCII, a command other than pointer, button
// and key commands, or a key list that is not names.
TEST_F(InjectionTest, XdotoolLineWriterRefusesLinesOutsideItsGrammar) {
  NativeEngine e({.xdotool = FakeXdotool()});
  struct Case {
    std::string line;
    bool written;
  } cases[] = {
      {"mousemove 5 6", true},
      {"key a\nexec touch /tmp/x", false},
      {"mousemove 1 1\r", false},
      {"key\ta", false},
      {std::string("key a\0b", 7), false},
      {"key \xC3\xA9", false},
      {"key --clearmodifiers a exec touch /tmp/x", false},
      {"key --clearmodifiers getmouselocation", false},
      {"KEY a EXEC touch /tmp/x", false},
      {"mousemove 1 1 windowkill", false},
      {"type hello", false},
      {"sleep 100", false},
      {"key a;b", false},
      {"keydown 119", false},
      {"keyup 0xffff", false},
      {"key a++b", false},
      {"keydown shift", true},
      {"keyup shift", true},
      {"key --clearmodifiers --delay 5 ctrl+Prior", true},
      {"click --repeat 2 --delay 60 1", true},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_EQ(e.sendXdotoolLine(c.line), c.written) << Quote(c.line);
    if (c.written) want.push_back(c.line);
  }
  EXPECT_EQ(File("xdo-lines", want.size()), want);
  e.Shutdown();
}

// xdotool's "mousemove --sync" waits until the pointer leaves where it was: a move to where it
// already is would hold every later line. --sync stays only for a move away from a place the
// process itself put the pointer.
TEST_F(InjectionTest, SyncMovesOnlyAwayFromAKnownPixel) {
  NativeEngine e({.xdotool = FakeXdotool()});
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.5f, 0.5f);  // first move of the process
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.5f, 0.5f);  // where it is
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.0f, 0.0f);
  e.SendMouse(1, MouseKind::kDown, 0, 0, 0.0f, 0.0f);
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.0f, 0.0f);  // the pixel of the press
  e.SendMouse(1, MouseKind::kUp, 0, 0, 0.0f, 0.0f);
  e.SendMouse(1, MouseKind::kClick, 0, 0, 0.5f, 0.5f);
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.5f, 0.5f);  // the pixel of the click
  e.SendMouseRel(MouseKind::kMove, 0, 3, 0, 0);
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.5f, 0.5f);  // after a relative move: unknown
  e.SendMouse(1, MouseKind::kMove, 0, 0, 1.0f, 1.0f);
  EXPECT_TRUE(e.sendXdotoolLine("mousemove_relative --sync -- 0 0"));  // cannot move at all
  EXPECT_TRUE(e.sendXdotoolLine("mousemove --sync --window 5 1 1"));   // target unknown
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.0f, 0.0f);
  EXPECT_EQ(File("xdo-lines", 14),
            (std::vector<std::string>{
                "mousemove 2880 540", "mousemove 2880 540", "mousemove --sync 1920 0",
                "mousemove 1920 0 mousedown 1", "mousemove 1920 0", "mousemove 1920 0 mouseup 1",
                "mousemove 2880 540 click 1", "mousemove 2880 540", "mousemove_relative -- 3 0",
                "mousemove 2880 540", "mousemove --sync 3839 1079", "mousemove_relative -- 0 0",
                "mousemove --window 5 1 1", "mousemove 1920 0"}));
  e.Shutdown();
}

// A new process is told first to release what the previous one pressed: a release written to a
// process that died may never have run, and Xorg keeps an XTest button down after its
// client went.
TEST_F(InjectionTest, ANewXdotoolFirstReleasesWhatTheOldOnePressed) {
  NativeEngine e({.xdotool = FakeXdotool()});
  e.SendMouse(0, MouseKind::kDown, 1, 0, 0.0f, 0.0f);
  EXPECT_TRUE(e.sendXdotoolLine("keydown shift+a"));
  EXPECT_TRUE(e.sendXdotoolLine("keydown ctrl"));
  e.SendMouse(0, MouseKind::kUp, 1, 0, 0.0f, 0.0f);  // written, but perhaps never run
  File("xdo-lines", 4);
  // Until the engine has seen the old process go, a line may fail into its pipe; the next one
  // starts the new process.
  const auto sendOnNewProcess = [&e](const std::string& line) {
    for (int i = 0; i < 3 && !e.sendXdotoolLine(line); ++i) {
    }
  };
  KillFakeXdotool();
  sendOnNewProcess("mousemove 1 1");
  e.SendMouse(0, MouseKind::kMove, 0, 0, 0.5f, 0.5f);
  auto lines = File("xdo-lines", 8);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"mouseup 3", "keyup a+ctrl+shift", "mousemove 1 1",
                                      "mousemove --sync 640 360"}));
  // Released once; the next new process has nothing to release.
  KillFakeXdotool();
  sendOnNewProcess("mousedown 2");
  e.sendXdotoolLine("mousemove 2 2");
  lines = File("xdo-lines", 10);
  EXPECT_EQ(lines.back(), "mousemove 2 2");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mouseup 3"), 1);
  // Shutdown releases what is held before the process goes.
  e.Shutdown();
  EXPECT_EQ(File("xdo-lines", lines.size() + 1).back(), "mouseup 2");
}

// Numbers at the ends of their range: clamped before any arithmetic, on every path.
TEST_F(InjectionTest, ExtremeNumbersAreClampedFirst) {
  constexpr std::int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  NativeEngine w({.xdotool = "/nonexistent"});
  WithChannel(w);
  NativeEngine x({.xdotool = FakeXdotool()});
  for (NativeEngine* e : {&w, &x}) {
    e->SendMouse(kMin, MouseKind::kWheel, 0, kMin, std::nanf(""), -INFINITY);
    e->SendMouse(kMax, MouseKind::kWheel, 0, kMax, INFINITY, 3.4e38f);
    e->SendMouseRel(MouseKind::kMove, 0, kMin, kMax, 0);
    e->SendMouseRel(MouseKind::kWheel, 0, 0, 0, kMin);
    e->SendMouseRel(MouseKind::kWheel, 0, 0, 0, kMax);
    e->SendMouse(0, static_cast<MouseKind>(99), 0, 0, 0.5f, 0.5f);  // no such kind: nothing
  }
  EXPECT_EQ(ChannelLines(),
            (std::vector<std::string>{"W 1000", "W -1000", "R -32767 32767", "W 10", "W -10"}));
  EXPECT_EQ(
      File("xdo-lines", 5),
      (std::vector<std::string>{
          "mousemove 640 0 click --repeat 10 5", "mousemove 3839 1079 click --repeat 10 4",
          "mousemove_relative -- -32767 32767", "click --repeat 10 5", "click --repeat 10 4"}));
  x.Shutdown();
}

TEST(WaylandChannel, SendsOnlyLinesOfItsGrammar) {
  std::vector<std::string> sent;
  waylandPortalInput ch([&](const std::string& line) {
    sent.push_back(line);
    return true;
  });
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"M 0.50000 1.00000", true},
      {"M -0.20000 1.5", true},
      {"R -3 4", true},
      {"B 272 1", true},
      {"W -15", true},
      {"K 65507 0", true},
      {"M 0.5 0.5\nK 97 1", false},
      {"K 97 1\n", false},
      {"K 97 1\r", false},
      {"K 97 1 extra", false},
      {"K 97", false},
      {"B 272", false},
      {"X 1 2", false},
      {"MM 1 2", false},
      {"M nan nan", false},
      {"M 1e5 0", false},
      {"M .5 0.5", false},
      {"M 5. 0", false},
      {"R 1.5 2", false},
      {"W  1", false},
      {" W 1", false},
      {"W 1 ", false},
      {"W --1", false},
      {"W -", false},
      {"W " + std::string(40, '9'), false},
      {std::string("W 1\0", 4), false},
      {"", false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_EQ(ch.send(c.line), c.ok) << Quote(c.line);
    if (c.ok) want.push_back(c.line);
  }
  EXPECT_EQ(sent, want);
}

TEST(WaylandChannel, NeverStallsOnAHelperThatDoesNotRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]);
  waylandPortalInput ch{UniqueFd(fds[1])};
  const auto start = std::chrono::steady_clock::now();
  int failures = 0;
  for (int i = 0; i < 20000 && failures < 3; ++i) {
    if (!ch.send("M 0.50000 0.50000")) ++failures;
  }
  EXPECT_EQ(failures, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ch.close();
  EXPECT_FALSE(ch.send("K 97 1"));
  waylandPortalInput forward([](const std::string& line) { return line == "B 272 1"; });
  EXPECT_TRUE(forward.send("B 272 1"));
  EXPECT_FALSE(forward.send("B 272 0"));
}

// ---- the real X server and the real xdotool ----

// Where the pointer is once it got to `want` ("X=..\nY=..\n"), or after 2 s.
std::string mouseLocation(const std::string& want) {
  std::string at;
  for (int i = 0; i < 100; ++i) {
    at = testing::Run("xdotool", {"getmouselocation", "--shell"});
    if (at.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return at;
}

TEST(RealInjection, PointerLandsOnTheRulePixelOnBothMonitors) {
  auto x = testing::XServer::XorgDummy();
  if (!x || LookPath("xdotool").empty()) GTEST_SKIP() << "Xorg dummy or xdotool unavailable";
  ScopedEnv d("DISPLAY", x->Display());
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  testing::Run("xrandr", {"--addmode", "DUMMY1", "1280x720"});
  testing::Run("xrandr", {"--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"});
  NativeEngine e({.xdotool = LookPath("xdotool")});
  e.SendMouse(0, MouseKind::kMove, 0, 0, 0.25f, 0.25f);
  EXPECT_NE(mouseLocation("X=480\nY=270\n").find("X=480\nY=270\n"), std::string::npos);
  e.SendMouse(0, MouseKind::kMove, 0, 0, 0.25f,
              0.25f);  // the same pixel again must not hold xdotool up
  e.SendMouse(0, MouseKind::kMove, 0, 0, 0.5f, 0.5f);
  EXPECT_NE(mouseLocation("X=960\nY=540\n").find("X=960\nY=540\n"), std::string::npos);
  e.SendMouse(1, MouseKind::kMove, 0, 0, 0.25f, 1.0f);
  EXPECT_NE(mouseLocation("X=2240\nY=719\n").find("X=2240\nY=719\n"), std::string::npos)
      << testing::Run("xrandr", {"--listmonitors"});
  e.Shutdown();
}

TEST(RealInjection, ClicksKeysAndTextReachTheServer) {
  auto x = testing::XServer::Xvfb(800, 600);
  if (!x || LookPath("xdotool").empty() || LookPath("xinput").empty()) GTEST_SKIP();
  ScopedEnv d("DISPLAY", x->Display());
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  ProcessOptions watch{"xinput", {"test-xi2", "--root"}};
  watch.out = Stdio::kPipe;
  auto xinputStarted = Process::Start(watch);
  ASSERT_TRUE(xinputStarted.ok()) << xinputStarted.message();
  auto xinput = std::move(xinputStarted).value();
  std::this_thread::sleep_for(300ms);
  NativeEngine e({.xdotool = LookPath("xdotool")});
  e.SendMouse(0, MouseKind::kClick, 0, 0, 0.5f, 0.5f);
  e.SendKeyCombo("ctrl+shift+esc");
  e.SendTextUTF8("hé");
  std::this_thread::sleep_for(500ms);
  xinput->Kill();
  std::string log;
  char buf[65536];
  ssize_t n;
  ::fcntl(xinput->Stdout().Get(), F_SETFL, O_NONBLOCK);
  while ((n = ::read(xinput->Stdout().Get(), buf, sizeof buf)) > 0)
    log.append(buf, static_cast<size_t>(n));
  EXPECT_NE(log.find("RawButtonPress"), std::string::npos);
  EXPECT_NE(log.find("RawKeyPress"), std::string::npos);
  // ctrl, shift, escape, h, e-acute (and their releases): several distinct key presses.
  std::size_t presses = 0;
  for (std::size_t at = 0; (at = log.find("RawKeyPress", at)) != std::string::npos; ++at) ++presses;
  EXPECT_GE(presses, 5u);
  e.Shutdown();
}

// The persistent xdotool of this test process, or 0.
pid_t xdotoolChild() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);  // pid (comm) state ppid ...
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == "xdotool") {
      return std::stoi(name);
    }
  }
  return 0;
}

// Whether the pointer reaches `want` ("X=..\nY=..\n") within `within`.
bool pointerReaches(const std::string& want, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  do {
    if (testing::Run("xdotool", {"getmouselocation", "--shell"}).find(want) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Whether the XTest pointer, the one xdotool drives, holds button 1 down, once it settles
// on `down` or after a second.
bool leftButtonDown(bool settleOn) {
  bool down = false;
  for (int i = 0; i < 50; ++i) {
    down = testing::Run("xinput", {"query-state", "Virtual core XTEST pointer"})
               .find("button[1]=down") != std::string::npos;
    if (down == settleOn) break;
    std::this_thread::sleep_for(20ms);
  }
  return down;
}

// A move to where the pointer already is must not hold xdotool: the next move lands at once
// and no button is left down.
TEST(RealInjection, MovesToThePointersOwnPixelNeverHoldXdotool) {
  auto x = testing::XServer::XorgDummy();
  if (!x || LookPath("xdotool").empty() || LookPath("xinput").empty()) GTEST_SKIP();
  ScopedEnv d("DISPLAY", x->Display());
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  // A is (480, 270) on the 1920x1080 screen, B (960, 540).
  constexpr float kA = 0.25f, kB = 0.5f;
  struct Case {
    const char* name;
    std::function<void(NativeEngine&)> before;
  } cases[] = {
      {"a press, a move to its pixel, the release",
       [&](NativeEngine& e) {
         e.SendMouse(0, MouseKind::kDown, 0, 0, kA, kA);
         e.SendMouse(0, MouseKind::kMove, 0, 0, kA, kA);
         e.SendMouse(0, MouseKind::kUp, 0, 0, kA, kA);
       }},
      {"a click, a move to its pixel",
       [&](NativeEngine& e) {
         e.SendMouse(0, MouseKind::kClick, 0, 0, kA, kA);
         e.SendMouse(0, MouseKind::kMove, 0, 0, kA, kA);
       }},
      {"a first move to where the pointer is",
       [&](NativeEngine& e) { e.SendMouse(0, MouseKind::kMove, 0, 0, kA, kA); }},
  };
  for (const auto& c : cases) {
    testing::Run("xdotool", {"mousemove", "480", "270"});
    ASSERT_TRUE(pointerReaches("X=480\nY=270\n", 2s)) << c.name;
    NativeEngine e({.xdotool = LookPath("xdotool")});
    c.before(e);
    e.SendMouse(0, MouseKind::kMove, 0, 0, kB, kB);
    EXPECT_TRUE(pointerReaches("X=960\nY=540\n", 1s)) << c.name;
    EXPECT_FALSE(leftButtonDown(false)) << c.name;
    e.Shutdown();
  }
}

// Xorg keeps an XTest button down after its client died: the new xdotool releases it.
TEST(RealInjection, ANewXdotoolReleasesTheButtonTheOldOneHeld) {
  auto x = testing::XServer::XorgDummy();
  if (!x || LookPath("xdotool").empty() || LookPath("xinput").empty()) GTEST_SKIP();
  ScopedEnv d("DISPLAY", x->Display());
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  NativeEngine e({.xdotool = LookPath("xdotool")});
  e.SendMouse(0, MouseKind::kDown, 0, 0, 0.25f, 0.25f);
  ASSERT_TRUE(leftButtonDown(true));
  const pid_t old = xdotoolChild();
  ASSERT_NE(old, 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  for (int i = 0; i < 200 && ::kill(old, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // The first may still fail into the old pipe; the second runs on a new process.
  e.SendMouse(0, MouseKind::kMove, 0, 0, 0.5f, 0.5f);
  e.SendMouse(0, MouseKind::kMove, 0, 0, 0.75f, 0.75f);
  EXPECT_TRUE(pointerReaches("X=1439\nY=809\n", 1s));
  EXPECT_FALSE(leftButtonDown(false));
  e.Shutdown();
}

// End to end: hostile key names and lines never make the real xdotool run a command.
TEST(RealInjection, KeyNamesNeverRunCommands) {
  auto x = testing::XServer::Xvfb(800, 600);
  if (!x || LookPath("xdotool").empty()) GTEST_SKIP();
  ScopedEnv d("DISPLAY", x->Display());
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  FakeTools dir;  // only a private directory for the marker files
  const std::string mark = dir.Dir() + "/ran";
  NativeEngine e({.xdotool = LookPath("xdotool")});
  e.SendKeyCombo("a exec touch " + mark + "1");
  e.SendKeyCombo("a\nexec touch " + mark + "2");
  e.SendKeyCombo("ctrl+a\rexec touch " + mark + "3");
  e.SendKeyCombo("exec");
  EXPECT_FALSE(e.sendXdotoolLine("key a\nexec touch " + mark + "4"));
  EXPECT_FALSE(e.sendXdotoolLine("key --clearmodifiers a exec touch " + mark + "5"));
  e.SendTextUTF8("x\nexec touch " + mark + "6\n");
  // Once the pointer lands, xdotool has run every line before the move.
  e.SendMouse(0, MouseKind::kMove, 0, 0, 0.1f, 0.1f);
  e.SendMouse(0, MouseKind::kMove, 0, 0, 0.9f, 0.9f);
  EXPECT_TRUE(pointerReaches("X=719\nY=539\n", 2s));
  // exec runs its command in the background: give a command a moment to leave its mark.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  std::vector<std::string> marks;
  while (marks.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& f : std::filesystem::directory_iterator(dir.Dir())) {
      if (f.path().filename().string().starts_with("ran")) marks.push_back(f.path().string());
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(marks.empty()) << marks.front();
  e.Shutdown();
}

}  // namespace
}  // namespace qrc
