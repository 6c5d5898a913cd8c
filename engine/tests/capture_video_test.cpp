#include "engine/capture_video.h"

#include <gtest/gtest.h>

#include <tuple>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/engine_linux.h"
#include "engine/tests/desktop_servers.h"
#include "engine/tests/fake_tools.h"
#include "media/tests/flv_test_util.h"

namespace qrc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTools;
using testing::ScopedEnv;

MonitorInfo monitor(std::int64_t left, std::int64_t top, std::int64_t w, std::int64_t h) {
  MonitorInfo m;
  m.Name = "M";
  m.Left = left;
  m.Top = top;
  m.Width = w;
  m.Height = h;
  return m;
}

TEST(EncoderLadder, DevicesAndCodec) {
  FakeTools dir;
  const std::string present = dir.Dir() + "/present", absent = dir.Dir() + "/absent";
  std::ofstream(present) << "";
  auto names = [](const std::vector<attempt>& l) {
    std::vector<std::string> out;
    for (const auto& a : l)
      out.push_back(a.enc + (a.isHevc ? "/hevc" : "") + (a.vaapi ? "/va" : ""));
    return out;
  };
  EXPECT_EQ(names(buildEncoderLadder(true, {present, absent})),
            (std::vector<std::string>{"hevc_nvenc/hevc", "h264_nvenc", "libx264", "libopenh264"}));
  EXPECT_EQ(names(buildEncoderLadder(false, {present, present})),
            (std::vector<std::string>{"h264_nvenc", "h264_vaapi/va", "libx264", "libopenh264"}));
  EXPECT_EQ(
      names(buildEncoderLadder(true, {absent, present})),
      (std::vector<std::string>{"hevc_vaapi/hevc/va", "h264_vaapi/va", "libx264", "libopenh264"}));
  EXPECT_EQ(names(buildEncoderLadder(true, {absent, absent})),
            (std::vector<std::string>{"libx264", "libopenh264"}));
}

TEST(CaptureSizes, Table) {
  struct Case {
    std::int64_t w, h, maxW, maxH;
    OutputSize want;
  } cases[] = {
      {2560, 1440, 1920, 1080, {1920, 1080}}, {3840, 2160, 1280, 1280, {1280, 720}},
      {1366, 769, 0, 0, {1366, 768}},         {1366, 769, 4096, 0, {1366, 768}},
      {1920, 1080, 3840, 2160, {1920, 1080}},  // never enlarged
      {1920, 1080, 100, 100, {320, 240}},      // at least 320 x 240
      {100, 100, 0, 0, {1920, 1080}},          // too small to be real: read as 1920 x 1080
      {1280, 720, 641, 641, {640, 360}},       // 641/1280: odd results lose their lowest bit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputSize(captureSize(monitor(0, 0, c.w, c.h)), c.maxW, c.maxH), c.want)
        << c.w << "x" << c.h << " max " << c.maxW << "x" << c.maxH;
  }
  EXPECT_EQ(clampFPS(5), 15);
  EXPECT_EQ(clampFPS(240), 120);
  EXPECT_EQ(clampBitrate(100), 80);
  EXPECT_EQ(clampBitrate(0), 2);
}

// The one place where a session's settings become what a capture path takes.
TEST(CaptureRecord, ClampsOnceForEveryPath) {
  StreamConfig cfg;
  cfg.FPS = 240;
  cfg.Bitrate = 100;
  cfg.Codec = "HEVC";
  cfg.Monitor = 9;
  cfg.MaxW = 5000;
  cfg.MaxH = -1;
  cfg.Chroma444 = true;
  cfg.PreferUDP = true;
  const CaptureRecord rec = captureRecord(monitor(0, 0, 1280, 720), cfg);
  EXPECT_EQ(rec.cfg.FPS, 120);
  EXPECT_EQ(rec.cfg.Bitrate, 80);
  EXPECT_EQ(rec.cfg.Codec, "h264");
  EXPECT_EQ(rec.cfg.Monitor, rec.monitor.Index);
  EXPECT_EQ(rec.cfg.MaxW, 4096);
  EXPECT_EQ(rec.cfg.MaxH, 0);
  EXPECT_TRUE(rec.cfg.Chroma444);
  EXPECT_FALSE(rec.cfg.Audio || rec.cfg.PreferUDP);
  EXPECT_EQ(rec.cfg.AudioSR, 0);
  cfg.FPS = 5;
  cfg.Bitrate = 0;
  cfg.Codec = "hevc";
  const CaptureRecord low = captureRecord(monitor(0, 0, 1280, 720), cfg);
  EXPECT_EQ(std::tie(low.cfg.FPS, low.cfg.Bitrate, low.cfg.Codec),
            std::make_tuple(std::int64_t{15}, std::int64_t{2}, std::string("hevc")));
}

TEST(FFmpegArguments, PerRung) {
  StreamConfig cfg;
  cfg.FPS = 240;
  cfg.Bitrate = 100;
  cfg.MaxW = 1920;
  cfg.MaxH = 1080;
  CaptureRecord rec = captureRecord(monitor(1920, 0, 2560, 1440), cfg);
  const EncoderDevices dev{"/dev/nvidia0", "/dev/dri/renderD128"};
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  const std::string head = "-hide_banner -loglevel warning -fflags nobuffer -flags low_delay ";
  const std::string grab =
      "-f x11grab -framerate 120 -draw_mouse 1 -video_size 2560x1440 -i :0+1920,0 ";
  const std::string rate = "-b:v 80M -maxrate 80M -bufsize 40M -g 120 -bf 0";
  EXPECT_EQ(join(ffmpegArgs({"libx264", false, false}, rec, ":0", dev)),
            head + grab + "-vf scale=1920:1080:flags=fast_bilinear,format=yuv420p -c:v libx264 " +
                rate +
                " -preset ultrafast -tune zerolatency -aud 1 -f flv -flvflags no_duration_filesize "
                "-flush_packets 1 pipe:1");
  EXPECT_EQ(join(ffmpegArgs({"hevc_nvenc", true, false}, rec, ":0", dev)),
            head + grab +
                "-vf scale=1920:1080:flags=fast_bilinear,format=yuv420p -c:v hevc_nvenc " + rate +
                " -preset p3 -tune ull -zerolatency 1 -aud 1 -f hevc pipe:1");
  EXPECT_EQ(join(ffmpegArgs({"h264_vaapi", false, true}, rec, ":0", dev)),
            head + "-vaapi_device /dev/dri/renderD128 " + grab +
                "-vf scale=1920:1080:flags=fast_bilinear,format=nv12,hwupload -c:v h264_vaapi " +
                rate + " -f flv -flvflags no_duration_filesize -flush_packets 1 pipe:1");
  cfg.FPS = 5;
  cfg.Bitrate = 3;
  rec = captureRecord(rec.monitor, cfg);
  EXPECT_EQ(join(ffmpegArgs({"libopenh264", false, false}, rec, ":1", dev)),
            head + "-f x11grab -framerate 15 -draw_mouse 1 -video_size 2560x1440 -i :1+1920,0 " +
                "-vf scale=1920:1080:flags=fast_bilinear,format=yuv420p -c:v libopenh264 " +
                "-b:v 3M -maxrate 3M -bufsize 2M -g 30 -bf 0 -f flv -flvflags no_duration_filesize "
                "-flush_packets 1 pipe:1");
}

// ---- the ladder with a fake ffmpeg ----

// Writes a tiny Annex B stream of `pictures` access units (delimited) to `path`.
void writeSyntheticStream(const std::string& path, bool hevc, int pictures) {
  std::ofstream out(path, std::ios::binary);
  auto nal = [&](std::initializer_list<unsigned char> b) {
    out.write("\0\0\0\1", 4);
    for (unsigned char c : b) out.put(static_cast<char>(c));
  };
  for (int i = 0; i < pictures; ++i) {
    if (hevc) {
      nal({35 << 1, 1, 0x50});
      nal({static_cast<unsigned char>(i == 0 ? 19 << 1 : 1 << 1), 1, 0xAF,
           static_cast<unsigned char>(i)});
    } else {
      nal({0x09, 0xF0});
      nal({static_cast<unsigned char>(i == 0 ? 0x65 : 0x41), 0x88, static_cast<unsigned char>(i)});
    }
  }
  // Two closing delimiters: the first is complete once the second's start code arrives.
  for (int i = 0; i < 2; ++i) {
    if (hevc) {
      nal({35 << 1, 1, 0x50});
    } else {
      nal({0x09, 0xF0});
    }
  }
}

// The same pictures as FLV, the container the H.264 rungs write.
void writeSyntheticFlv(const std::string& path, int pictures) {
  std::string s = testing::FlvHeader() + testing::AvcSequenceTag({0x67, 0x42, 0x1E}, {0x68, 0xCE});
  for (int i = 0; i < pictures; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    s += testing::AvcPictureTag(
        i == 0, {{0x09, 0xF0}, {static_cast<std::uint8_t>(i == 0 ? 0x65 : 0x41), 0x88, n}});
  }
  std::ofstream(path, std::ios::binary) << s;
}

class FakeLadder : public ::testing::Test {
 protected:
  void SetUp() override {
    writeSyntheticStream(tools_.Dir() + "/h264.bin", false, 5);
    writeSyntheticFlv(tools_.Dir() + "/flv.bin", 5);
    writeSyntheticStream(tools_.Dir() + "/hevc.bin", true, 5);
    std::ofstream(tools_.Dir() + "/nvidia0") << "";
    setEncoderDevices({tools_.Dir() + "/nvidia0", tools_.Dir() + "/no-dri"});
  }
  void TearDown() override { setEncoderDevices({}); }

  // ffmpeg that logs its encoder, fails (with `complaint` on stderr) for the encoders listed in
  // `failing`, and otherwise prints the stream its -f asks for.
  void FakeFFmpeg(const std::string& failing, const std::string& complaint = "boom") {
    tools_.AddScript("ffmpeg",
                     "enc=''; fmt=''; prev=''\n"
                     "for a in \"$@\"; do\n"
                     "  [ \"$prev\" = -c:v ] && enc=$a; [ \"$prev\" = -f ] && fmt=$a\n"
                     "  prev=$a\ndone\n"
                     "echo $enc >> '" +
                         tools_.Dir() +
                         "/rungs'\n"
                         "case ' " +
                         failing + " ' in *\" $enc \"*) echo '  " + complaint +
                         "  ' >&2; exit 1;; esac\n"
                         "exec /bin/cat '" +
                         tools_.Dir() + "/'$fmt.bin\n");
  }
  std::vector<std::string> Rungs() {
    std::ifstream in(tools_.Dir() + "/rungs");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  struct Frame {
    bool key, hevc;
    std::uint32_t w, h;
  };
  std::pair<CaptureError, std::vector<Frame>> Run(bool hevc) {
    CaptureRecord rec{monitor(0, 0, 1280, 720), {}};
    rec.cfg.Codec = hevc ? "hevc" : "h264";
    std::vector<Frame> frames;
    auto err = runFFmpegFallback(
        {},
        [&](MediaBuffer, bool key, bool hv, std::uint32_t w, std::uint32_t h) {
          frames.push_back({key, hv, w, h});
        },
        rec);
    return {err, frames};
  }

  FakeTools tools_{/*keepPath=*/true};
};

TEST_F(FakeLadder, HevcFallsThroughToH264) {
  FakeFFmpeg("hevc_nvenc h264_nvenc");
  auto [err, frames] = Run(true);
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(Rungs(), (std::vector<std::string>{"hevc_nvenc", "h264_nvenc", "libx264"}));
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_FALSE(frames[1].key);
  EXPECT_FALSE(frames[0].hevc);  // the stream is H.264 and says so
  EXPECT_EQ(frames[0].w, 1280u);
}

TEST_F(FakeLadder, HevcRungThatWorksGivesHevc) {
  FakeFFmpeg("");
  auto [err, frames] = Run(true);
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(Rungs(), std::vector<std::string>{"hevc_nvenc"});
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].hevc && frames[0].key);
}

TEST_F(FakeLadder, EveryRungFailingKeepsTheLastComplaint) {
  FakeFFmpeg("hevc_nvenc h264_nvenc libx264 libopenh264", "Unknown encoder");
  auto [err, frames] = Run(false);
  EXPECT_EQ(err, "ffmpeg(libopenh264): Unknown encoder");
  EXPECT_EQ(Rungs(), (std::vector<std::string>{"h264_nvenc", "libx264", "libopenh264"}));
  EXPECT_TRUE(frames.empty());
}

TEST_F(FakeLadder, SilentFailureKeepsTheEarlierError) {
  // libopenh264 ends without a word and without output: the complaint of libx264 stays.
  tools_.AddScript("ffmpeg",
                   "for a in \"$@\"; do case $a in libx264) echo 'x264 broke' >&2; "
                   "exit 1;; esac; done\nexit 1\n");
  auto [err, frames] = Run(false);
  EXPECT_EQ(err, "ffmpeg(libx264): x264 broke");
}

TEST(FFmpegFallback, NotInstalled) {
  FakeTools empty(/*keepPath=*/false);
  EXPECT_EQ(runFFmpegFallback({}, [](MediaBuffer, bool, bool, std::uint32_t, std::uint32_t) {}, {}),
            "ffmpeg binary not installed");
}

// ---- real capture: Xvfb or Xorg, the real ffmpeg and libx264 ----

struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<MediaBuffer, std::uint8_t>> units;
  std::uint32_t w = 0, h = 0;
  std::uint64_t lastTs = 0;
  bool tsMonotonic = true;
  VideoCallbackFunc Callback() {
    return [this](MediaBuffer u, std::uint8_t flags, std::uint32_t width, std::uint32_t height,
                  std::uint64_t ts) {
      std::lock_guard lk(mu);
      units.emplace_back(std::move(u), flags);
      w = width;
      h = height;
      tsMonotonic = tsMonotonic && ts >= lastTs;
      lastTs = ts;
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return units.size() >= n; });
  }
};

std::string probe(const std::string& file, const std::string& entries) {
  return testing::Run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                                  "-of", "csv=p=0", file});
}

// Writes the units out in order and asks the real decoder what they are.
struct Decoded {
  std::string size, frames, rate;
};
Decoded decode(Collected& c, const std::string& file) {
  {
    std::ofstream out(file, std::ios::binary);
    std::lock_guard lk(c.mu);
    for (auto& [u, f] : c.units) {
      out.write(reinterpret_cast<const char*>(u.Payload()),
                static_cast<std::streamsize>(u.PayloadSize()));
    }
  }
  Decoded d;
  d.size = probe(file, "stream=width,height");
  d.rate = probe(file, "stream=r_frame_rate");
  d.frames =
      testing::Run("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file});
  return d;
}

// The command line of our running child called `name`, arguments joined by spaces.
std::string childCommandLine(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (s.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string c((std::istreambuf_iterator<char>(cmd)), {});
    for (char& ch : c) {
      if (ch == '\0') ch = ' ';
    }
    return c;
  }
  return {};
}

class RealCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LookPath("ffmpeg").empty()) GTEST_SKIP() << "no ffmpeg";
  }
  NativeEngine::StartResult Start(NativeEngine& e, Collected& c, std::int64_t monitor,
                                  std::int64_t fps, std::int64_t maxW = 0, std::int64_t maxH = 0) {
    // The session picks the monitor (its index clamped to the list) and makes the record.
    const auto list = e.ListMonitors();
    StreamConfig cfg;
    cfg.FPS = fps;
    cfg.Bitrate = 4;
    cfg.MaxW = maxW;
    cfg.MaxH = maxH;
    const auto pick = std::clamp<std::int64_t>(monitor, 0, std::int64_t(list.size()) - 1);
    return e.StartVideo(captureRecord(list[static_cast<std::size_t>(pick)], cfg), c.Callback());
  }
  std::string file_ =
      (fs::temp_directory_path() / ("qrc-cap-" + std::to_string(::getpid()) + ".h264")).string();
  void TearDown() override { fs::remove(file_); }
  // A real X server of its own for this test, with no Wayland session in sight.
  std::unique_ptr<testing::XServer> OnX(std::unique_ptr<testing::XServer> x) {
    if (x) {
      env_.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", x->Display()));
      env_.emplace_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
      env_.emplace_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", std::nullopt));
    }
    return x;
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(RealCapture, XvfbUnitsDecodeAtTheRightSize) {
  auto x = OnX(testing::XServer::Xvfb(640, 480));
  if (!x) GTEST_SKIP() << "Xvfb unavailable";
  // A known picture: a window of one colour over the whole screen.
  std::unique_ptr<Process> painter;
  if (!LookPath("xlogo").empty()) {
    std::string error;
    painter = Process::Start({"xlogo", {"-geometry", "640x480+0+0", "-bg", "#3366cc"}}, error);
    std::this_thread::sleep_for(500ms);
  }
  NativeEngine e({.ffmpeg = LookPath("ffmpeg")});
  Collected c;
  const auto r = Start(e, c, 0, 30);
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.handle, r.handle2);
  ASSERT_TRUE(c.WaitFor(30));
  e.StopVideo(r.handle);
  e.StopVideo(r.handle);  // a second stop does nothing
  // The encoder is gone at once: killed, reaped, nothing left running.
  for (int i = 0; i < 100 && !childCommandLine("ffmpeg").empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(childCommandLine("ffmpeg"), "");
  {
    std::lock_guard lk(c.mu);
    EXPECT_EQ(c.units[0].second, 1);  // key, H.264: no HEVC encoder on this machine
    for (std::size_t i = 1; i < c.units.size(); ++i) EXPECT_EQ(c.units[i].second & 2, 0);
    EXPECT_EQ(c.w, 640u);
    EXPECT_EQ(c.h, 480u);
    EXPECT_TRUE(c.tsMonotonic);
  }
  const Decoded dec = decode(c, file_);
  EXPECT_EQ(dec.size, "640,480\n");
  // x264's zero-latency tuning codes a picture in several slices, and each slice leaves as a
  // unit of its own: fewer pictures than units.
  EXPECT_GE(std::stoi(dec.frames.empty() ? "0" : dec.frames), 3);
  if (!painter) return;  // no X client to paint with: the picture is not checked
  const std::string rgb = testing::Run(
      "ffmpeg", {"-v", "error", "-i", file_, "-frames:v", "1", "-vf", "format=rgb24,crop=1:1:10:10",
                 "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(rgb.size(), 3u);
  EXPECT_NEAR(static_cast<unsigned char>(rgb[0]), 0x33, 24);  // lossy, colour-converted
  EXPECT_NEAR(static_cast<unsigned char>(rgb[1]), 0x66, 24);  // lossy, colour-converted
  EXPECT_NEAR(static_cast<unsigned char>(rgb[2]), 0xcc, 24);  // lossy, colour-converted
}

TEST_F(RealCapture, ScalingAndFrameRateClamps) {
  auto x = OnX(testing::XServer::Xvfb(1280, 720));
  if (!x) GTEST_SKIP() << "Xvfb unavailable";
  NativeEngine e({.ffmpeg = LookPath("ffmpeg")});
  struct Case {
    std::int64_t fps, maxW, maxH;
    std::string size, framerate;
  } cases[] = {{5, 640, 640, "640,360\n", "-framerate 15 "},
               {240, 0, 0, "1280,720\n", "-framerate 120 "}};
  for (const auto& cs : cases) {
    Collected c;
    const auto r = Start(e, c, 0, cs.fps, cs.maxW, cs.maxH);
    ASSERT_TRUE(c.WaitFor(5));
    EXPECT_NE(childCommandLine("ffmpeg").find(cs.framerate), std::string::npos);
    e.StopVideo(r.handle);
    EXPECT_EQ(decode(c, file_).size, cs.size);
  }
}

TEST_F(RealCapture, SecondMonitorOfXorgAtItsOffset) {
  auto x = OnX(testing::XServer::XorgDummy());
  if (!x) GTEST_SKIP() << "Xorg with the dummy driver unavailable";
  testing::Run("xrandr", {"--addmode", "DUMMY1", "1280x720"});
  testing::Run("xrandr", {"--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"});
  NativeEngine e({.ffmpeg = LookPath("ffmpeg")});
  Collected c;
  const auto r = Start(e, c, 7, 30);  // past the end: the last monitor
  ASSERT_TRUE(c.WaitFor(5));
  e.StopVideo(r.handle);
  EXPECT_EQ(decode(c, file_).size, "1280,720\n");
}

TEST_F(RealCapture, OpenH264RungFailsForRealAndIsReported) {
  auto x = testing::XServer::Xvfb(640, 480);
  if (!x) GTEST_SKIP() << "Xvfb unavailable";
  ScopedEnv d("DISPLAY", x->Display());
  // libx264 made to fail; libopenh264 then runs the real ffmpeg, which lacks that encoder here.
  FakeTools tools;
  const std::string real = LookPath("ffmpeg");
  tools.AddScript("ffmpeg",
                  "for a in \"$@\"; do [ \"$a\" = libx264 ] && { echo 'x264 off' >&2; "
                  "exit 1; }; done\nexec '" +
                      real + "' \"$@\"\n");
  CaptureRecord rec{monitor(0, 0, 640, 480), {}};
  rec.cfg.Codec = "h264";
  int frames = 0;
  const auto err = runFFmpegFallback(
      {}, [&](MediaBuffer, bool, bool, std::uint32_t, std::uint32_t) { ++frames; }, rec);
  if (frames > 0) GTEST_SKIP() << "this ffmpeg has libopenh264";
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("ffmpeg(libopenh264): ")) << *err;
}

TEST(StartVideo, NeedsSomethingToEncodeWith) {
  NativeEngine e({});
  const auto r = e.StartVideo(captureRecord({}, {}), nullptr);
  EXPECT_EQ(r.handle, 0u);
  EXPECT_EQ(r.error, "ffmpeg not found on Linux");
}

}  // namespace
}  // namespace qrc
