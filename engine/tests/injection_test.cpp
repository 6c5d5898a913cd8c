#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/tests/fd_test_util.h"
#include "engine/engine_linux.h"
#include "engine/tests/desktop_servers.h"
#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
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
               {"x", "x"},        {" q", " q"},        {"delete", "Delete"}};
  for (const auto& c : cases) EXPECT_EQ(mapLinuxKeySym(c.name), c.want) << c.name;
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
  // A fake xdotool that keeps every line it reads and the arguments of other calls.
  std::string FakeXdotool() {
    tools_.AddScript("xdotool", "if [ \"$1\" = - ]; then exec cat >> '" + tools_.Dir() +
                                    "/xdo-lines'; fi\necho \"$@\" >> '" + tools_.Dir() +
                                    "/xdo-args'");
    return tools_.Dir() + "/xdotool";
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
  EXPECT_EQ(
      File("xdo-lines", 17),
      (std::vector<std::string>{
          "mousemove --sync 2880 540", "mousemove 3839 0 mousedown 3", "mousemove 0 719 mouseup 2",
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
  tools_.AddScript("xdotool", "exec cat >> '" + tools_.Dir() + "/xdo-lines'");
  NativeEngine e({.xdotool = tools_.Dir() + "/xdotool"});
  EXPECT_TRUE(e.sendXdotoolLine("first"));
  File("xdo-lines", 1);
  RunCapture({"pkill", {"-KILL", "-f", tools_.Dir() + "/xdo-lines"}});
  std::this_thread::sleep_for(100ms);
  e.sendXdotoolLine("maybe-lost");  // fails, or lands in a new process
  EXPECT_TRUE(e.sendXdotoolLine("second"));
  const auto lines = File("xdo-lines", 2);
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
  std::string error;
  auto xinput = Process::Start(watch, error);
  ASSERT_TRUE(xinput);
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

}  // namespace
}  // namespace qrc
