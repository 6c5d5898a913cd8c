/*
 * Checks the engine's start-up, its stored state and the lifetime of its streams. Start-up runs
 * against fake tools and a controlled environment, because the ready line reports both. The other
 * tests build engines directly from tool paths, so nothing there depends on what is installed.
 */
#include "engine/engine_linux.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "engine/tests/fake_tools.h"

namespace qrc {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;

TEST(InitNativeEngine, FindsToolsAndPrintsTheReadyLine) {
  // PATH holds only the fakes, so an installed gst-launch, xdotool or ydotool cannot turn an
  // expected false into true.
  FakeTools tools(/*keepPath=*/false);
  tools.Add("ffmpeg", "");
  tools.Add("parec", "");
  ScopedEnv d("DISPLAY", std::nullopt);
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv t("XDG_SESSION_TYPE", std::nullopt);
  ::testing::internal::CaptureStdout();
  NativeEngine* e = InitNativeEngine();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[NativeEngine/Linux] Ready (ffmpeg=true, gst=false, wayland=false, xdotool=false, "
            "ydotool=false, parec=true, DISPLAY=\"\", WAYLAND=\"\")\n");
  EXPECT_EQ(Engine(), e);
  EXPECT_TRUE(e->Loaded());
  EXPECT_EQ(e->tools().parec, tools.Dir() + "/parec");

  // These nest inside d and w: destroyed first, they put back the unset state, and then the outer
  // ones restore the original values.
  ScopedEnv d2("DISPLAY", ":5");
  ScopedEnv w2("WAYLAND_DISPLAY", "wayland-\"1\"");
  ::testing::internal::CaptureStdout();
  InitNativeEngine();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "wayland=true, xdotool=false, ydotool=false, parec=true, DISPLAY=\":5\", "
                "WAYLAND=\"wayland-\\\"1\\\"\")"),
            std::string::npos);
}

TEST(NativeEngine, LoadedWithFFmpegOrGstreamer) {
  EXPECT_FALSE(NativeEngine({}).Loaded());
  EXPECT_TRUE(NativeEngine({.gstLaunch = "/usr/bin/gst-launch-1.0"}).Loaded());
  EXPECT_TRUE(NativeEngine({.ffmpeg = "/usr/bin/ffmpeg"}).Loaded());
}

TEST(NativeEngine, PrivacyIsStoredOnly) {
  NativeEngine e({});
  EXPECT_FALSE(e.GetPrivacy());
  // The call returns false although the value is stored, so the result does not tell whether the
  // setting was kept.
  EXPECT_FALSE(e.SetPrivacy(true));
  EXPECT_TRUE(e.GetPrivacy());
  e.SetPrivacy(false);
  EXPECT_FALSE(e.GetPrivacy());
}

TEST(NativeEngine, WaylandInputSlotKeepsTheNewerChannel) {
  // The channel type is opaque here: stand-ins are never looked into.
  int a = 0, b = 0;
  // The empty deleter matters: the pointers refer to stack integers, which must be neither deleted
  // nor used as a channel.
  auto fake = [](int* p) {
    return std::shared_ptr<waylandPortalInput>(reinterpret_cast<waylandPortalInput*>(p),
                                               [](waylandPortalInput*) {});
  };
  NativeEngine e({});
  EXPECT_EQ(e.activeWaylandInput(), nullptr);
  auto first = fake(&a), second = fake(&b);
  e.setWaylandInput(first);
  e.setWaylandInput(second);
  e.clearWaylandInput(first.get());  // an older stream ending leaves the newer channel
  EXPECT_EQ(e.activeWaylandInput(), second);
  e.clearWaylandInput(second.get());
  EXPECT_EQ(e.activeWaylandInput(), nullptr);
}

TEST(NativeEngine, StreamTableAndShutdown) {
  NativeEngine e({});
  int cancelled = 0, hookRuns = 0;
  e.setShutdownHook([&] { ++hookRuns; });
  // A real process that would outlive the test's patience, so the SIGKILL seen by Wait below can
  // only come from stopping its stream.
  auto made = Process::Start({"sleep", {"30"}});
  ASSERT_TRUE(made.ok()) << made.message();
  std::shared_ptr<Process> audio = std::move(made).value();
  const StreamHandle h1 = e.fileStream({[&] { ++cancelled; }, nullptr});
  const StreamHandle h2 = e.fileStream({[&] { ++cancelled; }, audio});
  const StreamHandle h3 = e.fileStream({nullptr, nullptr});
  EXPECT_EQ(h1, 1u);
  EXPECT_EQ(h2, 2u);
  EXPECT_EQ(h3, 3u);
  // Handle 0 and a handle never given out are ignored, leaving the cancel count at 0 until h2 is
  // stopped.
  e.stopStream(0);
  e.stopStream(99);
  e.stopStream(h2);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(audio->Wait().signal, SIGKILL);
  e.stopStream(h2);  // already gone
  EXPECT_EQ(e.streamCount(), 2u);
  e.Shutdown();
  // Only h1 adds to the count: h2 was cancelled earlier, and h3 has neither a cancel callback nor
  // a process, which Shutdown must tolerate.
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(e.streamCount(), 0u);
  e.Shutdown();  // nothing left; the hook still runs
  EXPECT_EQ(hookRuns, 2);
  EXPECT_EQ(e.fileStream({}), 4u);  // handles are never reused
}

}  // namespace
}  // namespace qrc
