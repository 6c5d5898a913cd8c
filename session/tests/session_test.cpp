#include "session/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/big_endian.h"
#include "base/tests/fd_test_util.h"
#include "engine/input/secure_attention.h"
#include "engine/tests/fake_tools.h"
#include "http/tests/test_client.h"
#include "session/input_dispatch.h"
#include "session/internal/session.h"
#include "session/media_pump.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

http::Request withQuery(const std::string& q) {
  return qrc::testing::MakeRequest("GET", "/api/remote/ws?" + q, "127.0.0.1:1");
}

TEST(StreamConfigFromQuery, Table) {
  struct Case {
    std::string query;
    std::function<bool(const StreamConfig&)> check;
  } cases[] = {
      {"",
       [](auto& c) {
         return c.FPS == 60 && c.Bitrate == 15 && c.Codec == "hevc" && c.Audio &&
                c.AudioSR == 24000 && !c.PreferUDP;
       }},
      {"fps=10", [](auto& c) { return c.FPS == 15; }},
      {"fps=500", [](auto& c) { return c.FPS == 240; }},
      {"fps=abc", [](auto& c) { return c.FPS == 60; }},
      {"fps=%2B30", [](auto& c) { return c.FPS == 30; }},
      {"fps=99999999999999999999", [](auto& c) { return c.FPS == 60; }},
      {"bitrate=1", [](auto& c) { return c.Bitrate == 2; }},
      {"monitor=-3", [](auto& c) { return c.Monitor == 0; }},
      {"max_w=5000", [](auto& c) { return c.MaxW == 4096; }},
      {"codec=%20H264%20", [](auto& c) { return c.Codec == "h264"; }},
      {"codec=vp9", [](auto& c) { return c.Codec == "hevc"; }},
      {"audio_sr=44100", [](auto& c) { return c.AudioSR == 24000; }},
      {"audio_sr=100000", [](auto& c) { return c.AudioSR == 48000; }},
      {"audio_sr=7000", [](auto& c) { return c.AudioSR == 24000; }},
      {"audio_sr=1000", [](auto& c) { return c.AudioSR == 6000; }},
      {"extend=1", [](auto& c) { return !c.Audio; }},
      {"extend=1&audio=yes", [](auto& c) { return c.Audio; }},
      {"audio=off", [](auto& c) { return !c.Audio; }},
      {"audio=FALSE", [](auto& c) { return !c.Audio; }},
      {"udp=1&chroma444=true", [](auto& c) { return c.PreferUDP && c.Chroma444; }},
      // Opus only when asked by name; its rate clamped, anything unreadable the default.
      {"", [](auto& c) { return !c.AudioOpus && c.AudioKbps == 64; }},
      {"audio_codec=%20OPUS&audio_kbps=32", [](auto& c) { return c.AudioOpus && c.AudioKbps == 32; }},
      {"audio_codec=vorbis", [](auto& c) { return !c.AudioOpus; }},
      {"audio_codec=opus&audio_kbps=1", [](auto& c) { return c.AudioKbps == 6; }},
      {"audio_kbps=-500", [](auto& c) { return c.AudioKbps == 6; }},
      {"audio_kbps=100000", [](auto& c) { return c.AudioKbps == 256; }},
      {"audio_kbps=99999999999999999999", [](auto& c) { return c.AudioKbps == 64; }},
      {"audio_kbps=loud", [](auto& c) { return c.AudioKbps == 64; }},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(c.check(streamConfigFromQuery(withQuery(c.query)))) << c.query;
}

TEST(ConfigMessage, ChangesAndRestarts) {
  StreamConfig cfg;
  cfg.FPS = 60;
  auto ch = applyConfigMessage(cfg, json::parse(R"({"fps": 10})"));
  EXPECT_EQ(cfg.FPS, 15);
  EXPECT_TRUE(ch.videoRestart);
  EXPECT_FALSE(applyConfigMessage(cfg, json::parse(R"({"fps": 15})")).videoRestart);
  applyConfigMessage(cfg, json::parse(R"({"fps": 60.9, "bitrate": 500})"));
  EXPECT_EQ(cfg.FPS, 60);
  EXPECT_EQ(cfg.Bitrate, 500);  // no upper bound here: capture clamps what it uses
  ch = applyConfigMessage(
      cfg, json::parse(
               R"({"monitor": 20, "max_w": -5, "max_h": 9000, "chroma444": true, "codec": "H264",
          "audio": false, "audio_sr": 48000})"));
  EXPECT_TRUE(ch.videoRestart && ch.monitorChanged && ch.audioRestart);
  EXPECT_EQ(cfg.Monitor, 15);
  EXPECT_EQ(cfg.MaxW, 0);
  EXPECT_EQ(cfg.MaxH, 4096);
  EXPECT_TRUE(cfg.Chroma444);
  EXPECT_EQ(cfg.Codec, "h264");
  EXPECT_FALSE(cfg.Audio);
  EXPECT_EQ(cfg.AudioSR, 48000);
  EXPECT_FALSE(ch.udp.has_value());
  // Wrong types and values outside the sets count for nothing.
  ch = applyConfigMessage(
      cfg,
      json::parse(
          R"({"fps": "90", "codec": " hevc", "audio_sr": 44100, "chroma444": 1, "udp": true})"));
  EXPECT_FALSE(ch.videoRestart || ch.audioRestart);
  EXPECT_EQ(cfg.FPS, 60);
  EXPECT_EQ(ch.udp, true);
  EXPECT_TRUE(cfg.PreferUDP);
}

// Turning audio on or off and changing its codec restart the recorder (the audio task starts
// one only while audio is asked for); hostile values change nothing or are clamped.
TEST(ConfigMessage, AudioChangesRestartTheRecorder) {
  struct Case {
    const char* msg;
    bool restart, audio, opus;
    std::int64_t kbps;
  } cases[] = {
      {R"({"audio": true})", false, true, false, 64},  // as it was
      {R"({"audio": false})", true, false, false, 64},
      {R"({"audio": 0, "audio_codec": 7, "audio_kbps": "96"})", false, true, false, 64},
      {R"({"audio_kbps": 96})", false, true, false, 96},  // PCM: nothing to restart
      {R"({"audio_codec": "OPUS"})", true, true, true, 64},
      {R"({"audio_codec": "aac"})", false, true, false, 64},
      {R"({"audio_codec": ["opus"]})", false, true, false, 64},
      {R"({"audio_codec": "opus", "audio_kbps": 1e300})", true, true, true, 256},
      {R"({"audio_codec": "opus", "audio_kbps": -40})", true, true, true, 6},
      {R"({"audio_codec": "opus", "audio_kbps": 18446744073709551615})", true, true, true, 256},
      {R"({"audio_codec": "opus", "audio_kbps": null})", true, true, true, 64},
      {R"({"audio_codec": "opus", "audio_kbps": true})", true, true, true, 64},
  };
  for (const auto& c : cases) {
    StreamConfig cfg;  // audio on, PCM, 64 kbit/s
    const auto ch = applyConfigMessage(cfg, json::parse(c.msg));
    EXPECT_EQ(ch.audioRestart, c.restart) << c.msg;
    EXPECT_EQ(cfg.Audio, c.audio) << c.msg;
    EXPECT_EQ(cfg.AudioOpus, c.opus) << c.msg;
    EXPECT_EQ(cfg.AudioKbps, c.kbps) << c.msg;
  }
  // With Opus on, a new rate restarts the encoder; "pcm" turns it off.
  StreamConfig cfg;
  cfg.AudioOpus = true;
  EXPECT_TRUE(applyConfigMessage(cfg, json::parse(R"({"audio_kbps": 24})")).audioRestart);
  EXPECT_FALSE(applyConfigMessage(cfg, json::parse(R"({"audio_kbps": 24})")).audioRestart);
  EXPECT_TRUE(applyConfigMessage(cfg, json::parse(R"({"audio_codec": "pcm"})")).audioRestart);
  EXPECT_FALSE(cfg.AudioOpus);
}

TEST(RandomUint32, PositiveAndBelowTwoToThe31) {
  for (int i = 0; i < 1000; ++i) {
    const auto v = randomUint32();
    EXPECT_GE(v, 1u);
    EXPECT_LE(v, 0x7FFFFFFFu);
  }
}

TEST(MediaPackets, Headers) {
  MediaBuffer v = MediaBuffer::CopyOf(std::vector<std::uint8_t>{0, 0, 0, 1, 0x40});
  writeVideoHeader(v, 3, 1, 0x12345);
  const auto pv = v.Packet();
  EXPECT_EQ(std::vector<std::uint8_t>(pv.begin(), pv.begin() + 8),
            (std::vector<std::uint8_t>{0x48, 0x03, 0, 0, 0, 1, 0x23, 0x45}));
  MediaBuffer a(4);
  writeAudioHeader(a, 2, 48000, 65536 + 7);  // the time field wraps every 65536 ms
  const auto pa = a.Packet();
  EXPECT_EQ(std::vector<std::uint8_t>(pa.begin(), pa.begin() + 8),
            (std::vector<std::uint8_t>{0x41, 0x02, 0, 0, 0xBB, 0x80, 0, 7}));
}

// A sink in front of queues that nobody drains: the sender is "blocked".
class QueueRules : public ::testing::Test {
 protected:
  QueueRules()
      : sink_(queues_, seq_,
              {[this](bool, std::uint32_t, std::uint32_t, std::string_view) { ++infos_; },
               [this] { ++keyRequests_; }, [this] { return now_; }}) {}

  void Frame(bool key, std::uint8_t tag) {
    sink_.OnFrame(MediaBuffer::CopyOf(std::vector<std::uint8_t>{tag}), key, false, 640, 480, "x");
  }
  std::vector<std::pair<std::uint32_t, std::uint8_t>> Drain() {  // (sequence, tag)
    queues_.Stop();
    return taken_;
  }
  void TakeOne() {
    auto p = queues_.Take();
    ASSERT_TRUE(p && std::holds_alternative<MediaPacket>(*p));
    const auto b = std::get<MediaPacket>(*p).payload.Packet();
    taken_.emplace_back(ReadBigEndian32(&b[2]), b[8]);
  }

  SendLanes queues_{SendLanes::Room{4 << 20, 2, 16}};
  std::atomic<std::uint32_t> seq_{0};
  int infos_ = 0, keyRequests_ = 0;
  std::int64_t now_ = 1'000'000;
  VideoSink sink_;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> taken_;
};

TEST_F(QueueRules, FullQueueDropsToTheNextKeyFrame) {
  Frame(true, 1);
  Frame(false, 2);  // queue full now (2)
  EXPECT_EQ(queues_.VideoQueued(), 2u);
  Frame(false, 3);  // dropped: numbered (3), key wait begins, a key frame is requested
  EXPECT_EQ(keyRequests_, 1);
  TakeOne();
  TakeOne();
  Frame(false, 4);  // room again, but still waiting for a key frame: dropped unnumbered
  EXPECT_EQ(queues_.VideoQueued(), 0u);
  Frame(true, 5);
  TakeOne();
  EXPECT_EQ(taken_, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{1, 1}, {2, 2}, {4, 5}}));
  EXPECT_EQ(infos_, 1);  // "stream_info" once per attempt
}

TEST_F(QueueRules, KeyFrameDisplacesQueuedFramesAndRequestsAreRateLimited) {
  Frame(false, 1);
  Frame(false, 2);
  Frame(false, 3);  // request 1
  now_ += 100;
  Frame(true, 4);  // replaces both queued frames
  Frame(false, 5);
  Frame(false, 6);  // full again: dropped, but only 100 ms after the last request
  EXPECT_EQ(keyRequests_, 1);
  now_ += 100;
  Frame(false, 7);  // still too soon: the request is held, not lost
  EXPECT_EQ(keyRequests_, 1);
  now_ += 50;
  Frame(false, 8);  // 250 ms since the last request: the held one goes, once
  Frame(false, 9);
  EXPECT_EQ(keyRequests_, 2);
  Frame(true, 10);
  Frame(false, 11);
  Frame(false, 12);  // full again right after a request: held until 250 ms have passed
  now_ += 250;
  Frame(true, 13);  // a key frame came first: nothing more is asked
  EXPECT_EQ(keyRequests_, 2);
  TakeOne();
  EXPECT_EQ(taken_[0].second, 13);
}

TEST(SessionEvents, SignalsCoalesceAndEndWins) {
  SessionEvents e;
  e.Raise(SessionEvents::kRestart);
  e.Raise(SessionEvents::kRestart);
  EXPECT_EQ(e.Wait(SessionEvents::kRestart), SessionEvents::kRestart);
  EXPECT_EQ(e.WaitFor(SessionEvents::kRestart, std::chrono::steady_clock::now() + 10ms),
            SessionEvents::kNone);
  e.Raise(SessionEvents::kKeyRequest);
  e.Raise(SessionEvents::kEnded);
  EXPECT_EQ(e.Wait(SessionEvents::kKeyRequest), SessionEvents::kEnded);
}

TEST(CleanupGrace, PrivacyOffAfterTheDelayUnlessCancelled) {
  NativeEngine engine({});
  engine.SetPrivacy(true);
  scheduleCleanupGrace(50ms, &engine);
  cancelCleanupGrace();  // a viewer came back
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(engine.GetPrivacy());
  scheduleCleanupGrace(200ms, &engine);
  scheduleCleanupGrace(50ms, &engine);  // replaces the pending one
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(engine.GetPrivacy());
}

}  // namespace
}  // namespace qrc

namespace qrc {
namespace {

// Dispatch seen through the Wayland channel lines that the engine writes for it.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_.Reset(fds[0]);
    engine_.setWaylandInput(std::make_shared<waylandPortalInput>(UniqueFd(fds[1])));
    mon_.Index = 0;
  }
  std::vector<std::string> Lines(const char* json) {
    const auto msg = nlohmann::json::parse(json);
    if (msg.value("type", "") == "pen_event") {
      dispatchPenInput(&engine_, msg, mon_);
    } else {
      dispatchNativeInput(&engine_, msg, mon_);
    }
    return testing::readLinesUntilQuiet(read_.Get(), 20);
  }
  NativeEngine engine_{{}};
  MonitorInfo mon_;
  UniqueFd read_;
};

TEST_F(Dispatch, MessagesToInjection) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Lines(R"({"type":"mouse_click"})"), (V{"M 0.50000 0.50000", "B 272 1", "B 272 0"}));
  EXPECT_EQ(Lines(R"({"type":"mouse_down","button":"middle","x":0.1,"y":0.2})"),
            (V{"M 0.10000 0.20000", "B 274 1"}));
  EXPECT_EQ(Lines(R"({"type":"mouse_down","button":"MIDDLE"})")[1], "B 272 1");
  EXPECT_EQ(Lines(R"({"type":"mouse_up","button":"right","x":2,"y":-1})"),
            (V{"M 1.00000 0.00000", "B 273 0"}));
  EXPECT_EQ(Lines(R"({"type":"mouse_wheel","dy":-3})"), V{"W 1"});
  EXPECT_EQ(Lines(R"({"type":"mouse_wheel","dy":2.7})"), V{"W -1"});
  EXPECT_EQ(Lines(R"({"type":"mouse_wheel","dy":"2"})"), V{"W 0"});
  EXPECT_EQ(Lines(R"({"type":"mouse_rel","dx":5})"), V{"R 5 0"});
  EXPECT_EQ(Lines(R"({"type":"mouse_rel_down","button":"right"})"), V{"B 273 1"});
  EXPECT_EQ(Lines(R"({"type":"mouse_rel_wheel","dy":-2})"), V{"W 2"});
  EXPECT_EQ(Lines(R"({"type":"key_combo","keys":"ctrl+c"})"),
            (V{"K 65507 1", "K 99 1", "K 99 0", "K 65507 0"}));
  EXPECT_TRUE(Lines(R"({"type":"key_text"})").empty());
  EXPECT_TRUE(Lines(R"({"type":"mouse_teleport"})").empty());
  EXPECT_EQ(Lines(R"({"type":"pen_event","action":" DOWN ","x":0.5,"y":0.5,"pressure":1.5})"),
            (V{"M 0.50000 0.50000", "B 272 1"}));
  EXPECT_EQ(Lines(R"({"type":"pen_event","action":"up","barrel":true})"),
            (V{"M 0.50000 0.50000", "B 273 0"}));
  EXPECT_TRUE(Lines(R"({"type":"pen_event","action":"leave"})").empty());
}

TEST(AsInt, TruncatesNumbersOnly) {
  EXPECT_EQ(asInt(nlohmann::json(2.7)), 2);
  EXPECT_EQ(asInt(nlohmann::json(-2.7)), -2);
  EXPECT_EQ(asInt(nlohmann::json(-120)), -120);
  EXPECT_EQ(asInt(nlohmann::json("2")), 0);
  EXPECT_EQ(asInt(nlohmann::json(true)), 0);
  EXPECT_EQ(asInt(nlohmann::json(1e300)), INT64_MAX);
}

TEST(AsInt, SaturatesAtTheEndsOfTheRange) {
  EXPECT_EQ(asInt(nlohmann::json::parse("18446744073709551615")), INT64_MAX);
  EXPECT_EQ(asInt(nlohmann::json::parse("9223372036854775808")), INT64_MAX);
  EXPECT_EQ(asInt(nlohmann::json::parse("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(asInt(nlohmann::json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(asInt(nlohmann::json::parse("-1e308")), INT64_MIN);
  EXPECT_EQ(asInt(nlohmann::json::parse("-0.0")), 0);
  EXPECT_EQ(asInt(nlohmann::json(nullptr)), 0);
}

// Every numeric member of every input message at the ends of what JSON carries, through
// dispatch into each injection path. Under the sanitizers any undefined arithmetic stops the
// run; the lines must keep their positions on the monitor and their counts in range.
TEST(DispatchExtremes, EveryNumberAtItsEnds) {
  testing::FakeTools tools;
  tools.Add("xrandr", "A connected primary 1280x720+0+0\n   1280x720  60.00*\n");
  tools.AddScript("xdotool", "exec cat >> '" + tools.Dir() + "/xdo'");
  tools.AddScript("ydotool", "echo \"$@\" >> '" + tools.Dir() + "/ydo'");
  testing::ScopedEnv display("DISPLAY", ":99");
  std::vector<std::string> wayland;
  NativeEngine wl({});
  wl.setWaylandInput(std::make_shared<waylandPortalInput>([&](const std::string& line) {
    wayland.push_back(line);
    return true;
  }));
  NativeEngine xdo({.xdotool = tools.Dir() + "/xdotool"});
  NativeEngine ydo({.ydotool = tools.Dir() + "/ydotool"});  // no xdotool: ydotool takes it
  MonitorInfo mon;
  mon.Index = 0;

  const std::string extremes[] = {"-9223372036854775808",
                                  "9223372036854775807",
                                  "18446744073709551615",
                                  "-0.0",
                                  "1e308",
                                  "-1e308",
                                  "4.9e-324",
                                  "9.3e18",
                                  "-9.3e18",
                                  "\"12\"",
                                  "null",
                                  "true",
                                  "[1]",
                                  "{}"};
  const std::string types[] = {"mouse_move",     "mouse_down",     "mouse_up",  "mouse_click",
                               "mouse_dblclick", "mouse_wheel",    "mouse_rel", "mouse_rel_down",
                               "mouse_rel_up",   "mouse_rel_wheel"};
  for (const auto& e : extremes) {
    const std::string numbers = R"("x":)" + e + R"(,"y":)" + e + R"(,"dx":)" + e + R"(,"dy":)" + e +
                                R"(,"pressure":)" + e + R"(,"tilt_x":)" + e + R"(,"tilt_y":)" + e +
                                R"(,"twist":)" + e;
    for (const auto& t : types) {
      const auto msg = nlohmann::json::parse(R"({"type":")" + t + R"(",)" + numbers + "}");
      for (NativeEngine* engine : {&wl, &xdo, &ydo}) dispatchNativeInput(engine, msg, mon);
    }
    for (const char* action : {"down", "up", "move", "leave"}) {
      const auto msg = nlohmann::json::parse(R"({"type":"pen_event","action":")" +
                                             std::string(action) + R"(",)" + numbers + "}");
      for (NativeEngine* engine : {&wl, &xdo, &ydo}) dispatchPenInput(engine, msg, mon);
    }
  }
  const auto number = [](const std::string& s) { return std::stod(s); };
  ASSERT_FALSE(wayland.empty());
  for (const auto& line : wayland) {
    std::istringstream in(line);
    std::string tag, a, b;
    in >> tag >> a >> b;
    if (tag == "M") {
      EXPECT_TRUE(number(a) >= 0 && number(a) <= 1 && number(b) >= 0 && number(b) <= 1) << line;
    } else if (tag == "W") {
      EXPECT_LE(std::abs(number(a)), 1000) << line;
    } else if (tag == "R") {
      EXPECT_TRUE(std::abs(number(a)) <= 32767 && std::abs(number(b)) <= 32767) << line;
    }
  }
  // xdotool: pixels on the monitor, at most ten wheel clicks. The lines are all in once the
  // file stops growing.
  std::vector<std::string> xlines;
  for (std::size_t seen = SIZE_MAX; seen != xlines.size();) {
    seen = xlines.size();
    std::this_thread::sleep_for(100ms);
    std::ifstream in(tools.Dir() + "/xdo");
    xlines.clear();
    for (std::string l; std::getline(in, l);) xlines.push_back(l);
  }
  ASSERT_FALSE(xlines.empty());
  for (const auto& line : xlines) {
    long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "mousemove --sync %lld %lld", &a, &b) == 2 ||
        std::sscanf(line.c_str(), "mousemove %lld %lld", &a, &b) == 2) {
      EXPECT_TRUE(a >= 0 && a <= 1279 && b >= 0 && b <= 719) << line;
    } else if (std::sscanf(line.c_str(), "mousemove_relative -- %lld %lld", &a, &b) == 2) {
      EXPECT_TRUE(std::llabs(a) <= 32767 && std::llabs(b) <= 32767) << line;
    }
    if (const auto at = line.find("--repeat "); at != std::string::npos) {
      EXPECT_LE(std::stoll(line.substr(at + 9)), 10) << line;
    }
  }
  // ydotool: absolute positions on the monitor, relative moves within a screen.
  std::ifstream ydoIn(tools.Dir() + "/ydo");
  std::size_t ylines = 0;
  for (std::string line; std::getline(ydoIn, line); ++ylines) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w[0] != "mousemove") continue;
    const double x = number(w[w.size() - 3]), y = number(w.back());
    if (w[1] == "--absolute") {
      EXPECT_TRUE(x >= 0 && x <= 1279 && y >= 0 && y <= 719) << line;
    } else {
      EXPECT_TRUE(std::abs(x) <= 32767 && std::abs(y) <= 32767) << line;
    }
  }
  EXPECT_GT(ylines, 0u);
  xdo.Shutdown();
}

// The elevation right guards the secure attention sequence in every spelling that injection
// turns into Control, Alt and Delete on either path.
TEST(SecureAttention, SpellingsOfCtrlAltDelete) {
  struct Case {
    std::string keys;
    bool secure;
  } cases[] = {
      {"ctrl+alt+del", true},
      {"alt+ctrl+del", true},
      {"del+alt+ctrl", true},
      {"CTRL+ALT+DELETE", true},
      {"Ctrl + Alt + Delete", true},
      {" control+option+delete ", true},
      {"ctrl+alt+kp_delete", true},
      {"Control_L+Alt_L+KP_Delete", true},
      {"control_r+alt_r+Delete", true},
      {"ctrl+meta_l+del", true},
      {"ctrl+alt+KP_Decimal", true},
      {"ctrl+alt+shift+del", true},
      {"ctrl+ctrl+alt+del", true},
      {"ctrl+alt+\tdel", true},
      {"ctrl+\xC2\xA0"
       "alt+del",
       true},
      {"ctrl+alt+del+a b", true},  // the Wayland path drops only the bad part
      {"ctrl+alt", false},
      {"ctrl+del", false},
      {"alt+del", false},
      {"ctrl+alt+backspace", false},
      {"ctrl+alt+end", false},
      {"ctrl+meta+del", false},  // meta is Super here
      {"ctrl+alt+d", false},
      {"ctrl+alt+119", false},  // a key code: refused by injection
      {"ctrl+alt+de l", false},
      {"", false},
      {"+++", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ComboIsSecureAttention(c.keys), c.secure) << c.keys;
}

}  // namespace
}  // namespace qrc
