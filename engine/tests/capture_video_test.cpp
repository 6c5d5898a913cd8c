#include "engine/capture_video.h"

#include <gtest/gtest.h>

#include <tuple>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/tests/status_text.h"
#include "engine/engine_linux.h"
#include "engine/internal/capture_video.h"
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
      "-probesize 32 -analyzeduration 0 -fpsprobesize 0 -f x11grab -framerate 120 -draw_mouse 1 -video_size 2560x1440 -i :0+1920,0 ";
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
            head + "-probesize 32 -analyzeduration 0 -fpsprobesize 0 " +
                "-f x11grab -framerate 15 -draw_mouse 1 -video_size 2560x1440 -i :1+1920,0 " +
                "-vf scale=1920:1080:flags=fast_bilinear,format=yuv420p -c:v libopenh264 " +
                "-b:v 3M -maxrate 3M -bufsize 2M -g 30 -bf 0 -f flv -flvflags no_duration_filesize "
                "-flush_packets 1 pipe:1");
  // A rate given to the running stream: kbit/s in place of the record's Mbit/s (between whole
  // Mbit/s, or below the record's floor), its frame rate when it names one; clamped.
  struct Live {
    RateTarget live;
    std::string framerate, rate;
  } lives[] = {
      {{5200, 0}, "-framerate 15 ", "-b:v 5200k -maxrate 5200k -bufsize 650k -g 30 "},
      {{700, 60}, "-framerate 60 ", "-b:v 700k -maxrate 700k -bufsize 87k -g 60 "},
      {{1, 1000}, "-framerate 120 ", "-b:v 100k -maxrate 100k -bufsize 50k -g 120 "},
      {{0, 20}, "-framerate 20 ", "-b:v 3M -maxrate 3M -bufsize 2M -g 30 "},
  };
  for (const auto& l : lives) {
    const std::string line = join(ffmpegArgs({"libx264", false, false}, rec, ":1", dev, l.live));
    EXPECT_NE(line.find(l.framerate), std::string::npos) << line;
    EXPECT_NE(line.find(l.rate), std::string::npos) << line;
  }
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
  std::pair<Status, std::vector<Frame>> Run(bool hevc) {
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
  EXPECT_EQ(FailureText(err), std::nullopt);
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
  EXPECT_EQ(FailureText(err), std::nullopt);
  EXPECT_EQ(Rungs(), std::vector<std::string>{"hevc_nvenc"});
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].hevc && frames[0].key);
}

TEST_F(FakeLadder, EveryRungFailingKeepsTheLastComplaint) {
  FakeFFmpeg("hevc_nvenc h264_nvenc libx264 libopenh264", "Unknown encoder");
  auto [err, frames] = Run(false);
  EXPECT_EQ(FailureText(err), "ffmpeg(libopenh264): Unknown encoder");
  EXPECT_EQ(Rungs(), (std::vector<std::string>{"h264_nvenc", "libx264", "libopenh264"}));
  EXPECT_TRUE(frames.empty());
}

TEST_F(FakeLadder, SilentFailureKeepsTheEarlierError) {
  // libopenh264 ends without a word and without output: the complaint of libx264 stays.
  tools_.AddScript("ffmpeg",
                   "for a in \"$@\"; do case $a in libx264) echo 'x264 broke' >&2; "
                   "exit 1;; esac; done\nexit 1\n");
  auto [err, frames] = Run(false);
  EXPECT_EQ(FailureText(err), "ffmpeg(libx264): x264 broke");
}

TEST(FFmpegFallback, NotInstalled) {
  FakeTools empty(/*keepPath=*/false);
  EXPECT_EQ(FailureText(runFFmpegFallback(
                {}, [](MediaBuffer, bool, bool, std::uint32_t, std::uint32_t) {}, {})),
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

struct Child {
  std::string pid, cmdline;  // empty when there is none
};
// A /proc file, empty when its process is gone (a read of it then fails with ESRCH, which the
// stream library throws).
std::string procFile(const fs::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::exception&) {
    return {};
  }
}

// Our first running child called `name`, its arguments joined by spaces.
Child child(const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string s = procFile(e.path() / "stat");
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (s.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::string c = procFile(e.path() / "cmdline");
    if (c.empty()) continue;  // ended meanwhile
    for (char& ch : c) {
      if (ch == '\0') ch = ' ';
    }
    return {pid, c};
  }
  return {};
}
std::string childCommandLine(const std::string& name) { return child(name).cmdline; }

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
    auto made = Process::Start({"xlogo", {"-geometry", "640x480+0+0", "-bg", "#3366cc"}});
    if (made.ok()) painter = std::move(made).value();
    std::this_thread::sleep_for(500ms);
  }
  NativeEngine e({.ffmpeg = LookPath("ffmpeg")});
  Collected c;
  const auto r = Start(e, c, 0, 30);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_NE(r.value(), 0u);
  ASSERT_TRUE(c.WaitFor(30));
  e.StopVideo(r.value());
  e.StopVideo(r.value());  // a second stop does nothing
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
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(c.WaitFor(5));
    EXPECT_NE(childCommandLine("ffmpeg").find(cs.framerate), std::string::npos);
    e.StopVideo(r.value());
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
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(c.WaitFor(5));
  e.StopVideo(r.value());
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
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("ffmpeg(libopenh264): ")) << err.message();
}

// ---- a running X11 grab takes key requests and new rates ----

// Real ffmpeg behind a wrapper that notes each start (its pid and arguments).
class LiveGrab : public RealCapture {
 protected:
  void SetUp() override {
    RealCapture::SetUp();
    if (IsSkipped()) return;
    x_ = OnX(testing::XServer::Xvfb(640, 480));
    if (!x_) GTEST_SKIP() << "Xvfb unavailable";
    // A spare (gated: it waits for a picture on its input before the grab) is noted when it
    // is let go, not when it starts: a start here is a process that grabs.
    const std::string dir = tools_.Dir(), real = LookPath("ffmpeg");
    tools_.AddScript("ffmpeg", "case \"$*\" in *pgm_pipe*)\n"
                               "  dd bs=15 count=1 of='" + dir + "/gate.'$$ 2>/dev/null\n"
                               "  echo \"$(date +%s%N) $*\" >> '" + dir + "/starts'\n"
                               "  exec '" + real + "' \"$@\" < '" + dir + "/gate.'$$;;\n"
                               "esac\n"
                               "echo \"$(date +%s%N) $*\" >> '" + dir + "/starts'\n"
                               "exec '" + real + "' \"$@\"\n");
  }
  void TearDown() override {
    e_.reset();  // its streams end before the display and the wrapper go
    RealCapture::TearDown();
  }
  // The arguments of a start without the gate a spare waits at.
  static std::string Ungated(const std::string& args) {
    std::string s = args.substr(args.find("-hide_banner"));
    if (const auto map = s.find(" -map 1:v"); map != std::string::npos) s.erase(map, 9);
    return s;
  }
  struct Start {
    std::int64_t ns;
    std::string args;
  };
  std::vector<Start> Starts() {
    std::ifstream in(tools_.Dir() + "/starts");
    std::vector<Start> out;
    for (std::string line; std::getline(in, line);) {
      const auto sp = line.find(' ');
      out.push_back({std::stoll(line.substr(0, sp)), line.substr(sp + 1)});
    }
    return out;
  }
  // Units with the steady time of their arrival.
  struct Timed {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> units;
    bool ended = false;
    VideoCallbackFunc Callback() {
      return [this](MediaBuffer, std::uint8_t flags, std::uint32_t, std::uint32_t, std::uint64_t) {
        std::lock_guard lk(mu);
        units.emplace_back(std::chrono::steady_clock::now(), (flags & 1) != 0);
        cv.notify_all();
      };
    }
    // The first key unit that arrived after `t`, waiting up to `wait` for it.
    std::optional<std::chrono::steady_clock::time_point> KeyAfter(
        std::chrono::steady_clock::time_point t, std::chrono::milliseconds wait) {
      std::unique_lock lk(mu);
      std::optional<std::chrono::steady_clock::time_point> found;
      cv.wait_for(lk, wait, [&] {
        for (const auto& [at, key] : units) {
          if (at > t && key) {
            found = at;
            return true;
          }
        }
        return false;
      });
      return found;
    }
    std::size_t Count() {
      std::lock_guard lk(mu);
      return units.size();
    }
    // The longest time between two units that arrived in [from, to].
    std::chrono::milliseconds LongestGap(std::chrono::steady_clock::time_point from,
                                         std::chrono::steady_clock::time_point to) {
      std::lock_guard lk(mu);
      std::chrono::milliseconds gap{0};
      std::optional<std::chrono::steady_clock::time_point> prev;
      for (const auto& [at, key] : units) {
        if (at < from || at > to) continue;
        if (prev) gap = std::max(gap, std::chrono::ceil<std::chrono::milliseconds>(at - *prev));
        prev = at;
      }
      return gap;
    }
  };
  NativeEngine::StartResult StartOn(NativeEngine& e, Timed& t, std::int64_t fps) {
    StreamConfig cfg;
    cfg.FPS = fps;
    cfg.Bitrate = 4;
    cfg.Codec = "h264";
    return e.StartVideo(captureRecord(e.ListMonitors()[0], cfg), t.Callback(), [&t] {
      std::lock_guard lk(t.mu);
      t.ended = true;
    });
  }
  bool WaitUnits(Timed& t, std::size_t n) {
    std::unique_lock lk(t.mu);
    return t.cv.wait_for(lk, 20s, [&] { return t.units.size() >= n; });
  }
  // An engine with the wrapped ffmpeg (and `paths`, when given, as its capture paths), its
  // stream at `fps` started; true once 5 units came.
  bool Begin(std::int64_t fps, CapturePathTable paths = {}) {
    e_.emplace(NativeEngine::Tools{.ffmpeg = LookPath("ffmpeg")});
    if (!paths.empty()) e_->setCapturePaths(std::move(paths));
    auto started = StartOn(*e_, t_, fps);
    if (!started.ok()) {
      ADD_FAILURE() << started.message();
      return false;
    }
    h_ = started.value();
    return WaitUnits(t_, 5);
  }
  // `more` units go on coming; then the stream is stopped, and it had not ended by itself.
  void Finish(std::size_t more) {
    ASSERT_TRUE(WaitUnits(t_, t_.Count() + more));
    e_->StopVideo(h_);
    std::lock_guard lk(t_.mu);
    EXPECT_FALSE(t_.ended);
  }
  std::unique_ptr<testing::XServer> x_;
  FakeTools tools_{/*keepPath=*/true};
  Timed t_;  // outlives the engine, whose capture thread feeds it
  std::optional<NativeEngine> e_;
  StreamHandle h_ = 0;
};

// A key request is answered by a new encoder process within this (the start of ffmpeg on
// x11grab; see the bench for the figures). Generous: the test machines run loaded.
constexpr auto kKeyBound = 4000ms;

TEST_F(LiveGrab, KeyRequestBringsAKeyPictureFromANewEncoderWithoutAGap) {
  // 15 pictures a second, a key picture every 30: the next scheduled one is 2 s away.
  ASSERT_TRUE(Begin(15));
  std::this_thread::sleep_for(kEncoderRestartGap);
  const auto asked = std::chrono::steady_clock::now();
  e_->RequestIDR(h_);
  const auto key = t_.KeyAfter(asked, kKeyBound);
  ASSERT_TRUE(key) << "no key picture";
  EXPECT_LT(*key - asked, kKeyBound);
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(Ungated(starts[0].args), Ungated(starts[1].args));
  // The process was waiting ahead, loaded, with the same settings.
  EXPECT_NE(starts[1].args.find("pgm_pipe"), std::string::npos);
  // The old process fed the stream until the new one's first picture: no hole.
  ASSERT_TRUE(WaitUnits(t_, t_.Count() + 5));
  const auto gap = t_.LongestGap(asked, std::chrono::steady_clock::now());
  EXPECT_LT(gap, 600ms);
  RecordProperty("key_ms", static_cast<int>(
                               std::chrono::ceil<std::chrono::milliseconds>(*key - asked).count()));
  RecordProperty("longest_gap_ms", static_cast<int>(gap.count()));
  // One encoder left running, the new one.
  const std::string running = childCommandLine("ffmpeg");
  EXPECT_FALSE(running.empty());
  Finish(0);
}

TEST_F(LiveGrab, NewRateStartsTheEncoderAgainWithIt) {
  ASSERT_TRUE(Begin(30));
  e_->SetRate(h_, {700, 20});
  for (int i = 0; i < 200 && Starts().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1].args.find("-framerate 20 "), std::string::npos) << starts[1].args;
  EXPECT_NE(starts[1].args.find("-b:v 700k -maxrate 700k -bufsize 87k -g 30 "),
            std::string::npos)
      << starts[1].args;
  // The old process is gone once the new one has given its first picture (the older child is
  // listed first while both run), and the stream goes on from the new one.
  const auto until = std::chrono::steady_clock::now() + kEncoderRestartDeadline;
  while (childCommandLine("ffmpeg").find("-b:v 700k") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(childCommandLine("ffmpeg").find("-b:v 700k"), std::string::npos);
  Finish(10);
  // Requests for a stopped or unknown stream are nothing.
  e_->RequestIDR(h_);
  e_->SetRate(h_, {1000, 30});
  e_->RequestIDR(0);
  e_->SetRate(987654, {1000, 30});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Starts().size(), 2u);
  // Not an end of the stream: the session is not told to start a new one.
  std::lock_guard lk(t_.mu);
  EXPECT_FALSE(t_.ended);
}

// A cut does not wait out the whole gap: the path is overrun meanwhile.
TEST_F(LiveGrab, ACutRestartsWithinTheShorterGap) {
  ASSERT_TRUE(Begin(30));
  std::this_thread::sleep_for(kEncoderRestartGap);
  const auto rise = std::chrono::steady_clock::now();
  e_->SetRate(h_, {6000, 0});
  const auto risen = t_.KeyAfter(rise, kKeyBound);  // the new encoder's first picture
  ASSERT_TRUE(risen);
  e_->SetRate(h_, {2000, 0});
  for (int i = 0; i < 400 && Starts().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_NE(starts[2].args.find("-b:v 2000k"), std::string::npos) << starts[2].args;
  if (*risen - rise > kEncoderRestartGap - 400ms) GTEST_SKIP() << "the rise took too long to tell";
  EXPECT_LT(starts[2].ns - starts[1].ns,
            std::chrono::nanoseconds(kEncoderRestartGap - 150ms).count());
  Finish(5);
}

TEST_F(LiveGrab, BurstsOfRequestsRestartAtMostOncePerGap) {
  ASSERT_TRUE(Begin(30));
  std::this_thread::sleep_for(kEncoderRestartGap);
  // Asked while the restart is under way: served by it.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    e_->RequestIDR(h_);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(t_.KeyAfter(t0, kKeyBound));
  std::this_thread::sleep_for(kEncoderRestartGap + 500ms);
  EXPECT_EQ(Starts().size(), 2u);
  // Rates and keys for two seconds, a request every 10 ms: at most one start per gap.
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - t1 < 2s; ++i) {
    if (i % 2) {
      e_->RequestIDR(h_);
    } else {
      e_->SetRate(h_, {1000 + i, 0});
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(kEncoderRestartDeadline);
  const auto starts = Starts();
  // 2 s of requests: a start at once, one per gap, and one for what was held past them.
  EXPECT_GE(starts.size(), 3u);
  EXPECT_LE(starts.size(), 2u + 4u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    // Noted by the wrapper, a shell's start after ours: a little jitter either way.
    EXPECT_GE(starts[i].ns - starts[i - 1].ns, (kEncoderRestartGap - 150ms).count() * 1000000)
        << i;
  }
  EXPECT_NE(starts.back().args.find("-b:v 1"), std::string::npos);
  EXPECT_NE(starts.back().args.find("k -maxrate"), std::string::npos);
  Finish(5);
}

TEST(StartVideo, NeedsSomethingToEncodeWith) {
  NativeEngine e({});
  const auto r = e.StartVideo(captureRecord({}, {}), nullptr);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "ffmpeg not found on Linux");
}

// ---- the live encoder: GStreamer's x264enc through the embedded helper, on Xvfb ----

TEST(LiveEncoderArguments, Table) {
  CaptureRecord rec;
  rec.monitor = monitor(1280, 0, 800, 600);
  rec.cfg.FPS = 30;
  rec.cfg.Bitrate = 6;
  struct Case {
    std::int64_t maxW, maxH;
    RateTarget live;
    std::vector<std::string> want;
  } cases[] = {
      // The record's rate: half a second of buffer; a key picture at least once a second.
      {0, 0, {}, {":3", "1280", "0", "800", "600", "800", "600", "30", "6000", "500", "30"}},
      // A measured rate: an eighth of a second of buffer; its frame rate, clamped.
      {0, 0, {700, 60}, {":3", "1280", "0", "800", "600", "800", "600", "60", "700", "125", "60"}},
      {0, 0, {1, 1000}, {":3", "1280", "0", "800", "600", "800", "600", "120", "100", "125", "120"}},
      // Scaled within the viewer's bounds, even sizes.
      {401, 301, {}, {":3", "1280", "0", "800", "600", "400", "300", "30", "6000", "500", "30"}},
  };
  for (const auto& c : cases) {
    rec.cfg.MaxW = c.maxW;
    rec.cfg.MaxH = c.maxH;
    EXPECT_EQ(liveEncoderArgs(rec, ":3", c.live), c.want) << c.live.kbps;
  }
}

// A helper that says the machine lacks a piece: an error for the next path, and the path is not
// taken again; any other failure leaves it to be tried by the next stream.
TEST(LiveEncoderFailures, MissingPieceIsRememberedOtherFailuresAreNot) {
  const auto none = [](MediaBuffer, bool, bool, std::uint32_t, std::uint32_t) {};
  StreamConfig cfg;
  cfg.Codec = "h264";
  CaptureRecord rec = captureRecord(monitor(0, 0, 640, 480), cfg);
  if (!liveEncoderTakes(rec)) GTEST_SKIP() << "a hardware encoder is in the way";
  EXPECT_EQ(FailureText(runX11LiveEncoder({}, none, rec, nullptr,
                                          "import sys\nsys.stderr.write('bad luck\\n')\nsys.exit(1)")),
            "bad luck");
  EXPECT_EQ(FailureText(runX11LiveEncoder({}, none, rec, nullptr, "pass")),
            "ended without a picture");
  EXPECT_TRUE(liveEncoderTakes(rec));
  EXPECT_EQ(FailureText(runX11LiveEncoder(
                {}, none, rec, nullptr,
                "import sys\nsys.stderr.write('live encoder unavailable: x264enc\\n')\nsys.exit(3)")),
            "live encoder unavailable: x264enc");
  EXPECT_FALSE(liveEncoderTakes(rec));
  forgetLiveEncoderMissing();
  rec.cfg.Codec = "hevc";
  EXPECT_FALSE(liveEncoderTakes(rec));
}

class LiveEncoder : public LiveGrab {
 protected:
  void SetUp() override {
    RealCapture::SetUp();
    if (IsSkipped()) return;
    if (std::system("/usr/bin/python3 -c \"import gi; gi.require_version('Gst', '1.0'); "
                    "gi.require_version('GstVideo', '1.0'); from gi.repository import Gst, GstVideo\" "
                    "2>/dev/null") != 0) {
      GTEST_SKIP() << "no GStreamer for Python";
    }
    x_ = OnX(testing::XServer::Xvfb(640, 480));
    if (!x_) GTEST_SKIP() << "Xvfb unavailable";
    StreamConfig cfg;
    cfg.Codec = "h264";
    if (!liveEncoderTakes(captureRecord(monitor(0, 0, 640, 480), cfg))) {
      GTEST_SKIP() << "a hardware encoder is in the way";
    }
  }
  bool Begin(std::int64_t fps) { return LiveGrab::Begin(fps, {X11LiveEncoderPath()}); }
  std::size_t KeysBetween(std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::time_point to) {
    std::lock_guard lk(t_.mu);
    return static_cast<std::size_t>(std::count_if(
        t_.units.begin(), t_.units.end(),
        [&](const auto& u) { return u.second && u.first > from && u.first <= to; }));
  }
};

TEST_F(LiveEncoder, KeyRequestsAreAnsweredByTheRunningEncoderAtMostOncePerGap) {
  // 15 pictures a second, a key picture every 30: the next scheduled one is 2 s away.
  ASSERT_TRUE(Begin(15));
  const Child first = child("python3");
  ASSERT_FALSE(first.pid.empty());
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  e_->RequestIDR(h_);
  const auto key = t_.KeyAfter(asked, 2000ms);
  ASSERT_TRUE(key) << "no key picture";
  // The next picture or the one after (a loaded machine); far below the grab's restart.
  EXPECT_LT(*key - asked, 500ms);
  RecordProperty("key_ms", static_cast<int>(
                               std::chrono::ceil<std::chrono::milliseconds>(*key - asked).count()));
  EXPECT_EQ(child("python3").pid, first.pid);
  // A burst of requests: a key picture for the first at once, the rest held to the gap.
  std::this_thread::sleep_for(kLiveKeyGap);
  const auto burst = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    e_->RequestIDR(h_);
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(kLiveKeyGap + 600ms);
  const std::size_t keys = KeysBetween(burst, std::chrono::steady_clock::now());
  EXPECT_GE(keys, 1u);
  EXPECT_LE(keys, 3u);
  EXPECT_EQ(child("python3").pid, first.pid);
  Finish(5);
}

TEST_F(LiveEncoder, NewBitRateIsTakenLiveNewFrameRateStartsAnotherHelper) {
  ASSERT_TRUE(Begin(30));
  const Child first = child("python3");
  ASSERT_NE(first.cmdline.find(" 30 4000 500 30"), std::string::npos) << first.cmdline;
  e_->SetRate(h_, {700, 0});
  e_->SetRate(h_, {800, 30});  // the same frame rate: taken live too
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(WaitUnits(t_, t_.Count() + 5));
  EXPECT_EQ(child("python3").pid, first.pid);
  e_->SetRate(h_, {900, 20});
  // Until another helper runs (between the two, there may be none).
  const auto until = std::chrono::steady_clock::now() + 5s;
  Child second = child("python3");
  while ((second.pid.empty() || second.pid == first.pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    second = child("python3");
  }
  EXPECT_NE(second.pid, first.pid);
  EXPECT_NE(second.cmdline.find(" 20 900 125 30"), std::string::npos) << second.cmdline;
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(t_.KeyAfter(restarted - 1s, 5000ms));
  Finish(5);
}

}  // namespace
}  // namespace qrc
