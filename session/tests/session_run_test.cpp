// Whole sessions on a loopback server, with a fake capture in place of the desktop's.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/read.hpp>
#include <condition_variable>
#include <map>
#include <algorithm>
#include <thread>
#include <tuple>

#include "base/big_endian.h"
#include "base/json_write.h"
#include "http/http_server.h"
#include "http/tests/serving_server.h"
#include "http/tests/test_client.h"
#include "session/session.h"
#include "session/session_capture.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Streams that the test drives by hand: frames, their own end, and the replacement capture.
class FakeCapture final : public SessionCapture {
 public:
  struct Stream {
    VideoCallbackFunc frames;
    AudioCallbackFunc chunks;
    std::function<void()> onEnded;
    bool stopped = false;
  };

  bool Loaded() override { return true; }
  std::vector<MonitorInfo> Monitors() override {
    MonitorInfo m;
    m.Width = 640;
    m.Height = 480;
    MonitorInfo second = m;
    second.Index = 1;
    second.Name = "second";
    second.Left = 640;
    return {m, second};
  }
  NativeEngine::StartResult StartVideo(const CaptureRecord& rec, VideoCallbackFunc frames,
                                       std::function<void()> onEnded) override {
    if (videoThrows) throw std::runtime_error("no encoder");
    std::lock_guard lk(mu_);
    records_.push_back(rec);
    const StreamHandle h = next_++;
    streams_[h] = {std::move(frames), nullptr, std::move(onEnded)};
    video_.push_back(h);
    cv_.notify_all();
    return h;
  }
  NativeEngine::StartResult StartAudio(std::int64_t rate, AudioCallbackFunc chunks,
                                       std::function<void()> onEnded) override {
    if (audioThrows) throw 7;
    std::lock_guard lk(mu_);
    audioRates_.push_back(rate);
    const StreamHandle h = next_++;
    streams_[h] = {nullptr, std::move(chunks), std::move(onEnded)};
    audio_.push_back(h);
    cv_.notify_all();
    return h;
  }
  void StopStream(StreamHandle h) override {
    std::lock_guard lk(mu_);
    streams_[h].stopped = true;
    cv_.notify_all();
  }
  void RequestIDR(StreamHandle) override {}
  void SetRate(StreamHandle, RateTarget t) override {
    std::lock_guard lk(mu_);
    rates_.push_back(t);
  }
  std::vector<RateTarget> Rates() {
    std::lock_guard lk(mu_);
    return rates_;
  }
  Status RunReplacement(std::stop_token ctx, const FrameFunc&, const CaptureRecord& rec,
                        StreamControl* control) override {
    std::unique_lock lk(mu_);
    records_.push_back(rec);
    ++replacements_;
    cv_.notify_all();
    if (replacementFails) return Status::Error("no X server");
    // Takes what its control brings, as a capture path does, until it is stopped.
    while (!cv_.wait_for(lk, 10ms, [&] { return ctx.stop_requested(); })) {
      if (!control) continue;
      const auto got = control->Take();
      if (got.key) ++replacementKeys_;
      if (got.rate) replacementRates_.push_back(*got.rate);
    }
    return Status::Error(kContextCanceled);
  }
  std::vector<RateTarget> ReplacementRates() {
    std::lock_guard lk(mu_);
    return replacementRates_;
  }
  int ReplacementKeys() {
    std::lock_guard lk(mu_);
    return replacementKeys_;
  }
  // Wakes RunReplacement when its context stops (stop callbacks would need the token here).
  void Poke() { cv_.notify_all(); }

  // Waits until `pred` holds, with the lock; false after the deadline.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds d = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return pred(); });
  }
  std::vector<CaptureRecord> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::size_t VideoStarts() {
    std::lock_guard lk(mu_);
    return video_.size();
  }
  std::size_t AudioStarts() {
    std::lock_guard lk(mu_);
    return audio_.size();
  }
  std::int64_t AudioRate(std::size_t i) {
    std::lock_guard lk(mu_);
    return audioRates_.at(i);
  }
  int Replacements() {
    std::lock_guard lk(mu_);
    return replacements_;
  }
  bool Stopped(StreamHandle h) {
    std::lock_guard lk(mu_);
    return streams_[h].stopped;
  }
  StreamHandle Video(std::size_t i) {
    std::lock_guard lk(mu_);
    return video_.at(i);
  }
  StreamHandle Audio(std::size_t i) {
    std::lock_guard lk(mu_);
    return audio_.at(i);
  }
  void Frame(StreamHandle h, std::size_t size, bool key) {
    VideoCallbackFunc f;
    {
      std::lock_guard lk(mu_);
      f = streams_[h].frames;
    }
    MediaBuffer b(size);
    std::memset(b.Payload(), 0x5A, size);
    f(std::move(b), key ? 1 : 0, 640, 480, 0);
  }
  void Chunk(StreamHandle h, std::size_t size = 960, std::uint32_t rate = 24000) {
    AudioCallbackFunc f;
    {
      std::lock_guard lk(mu_);
      f = streams_[h].chunks;
    }
    MediaBuffer b(size);
    std::memset(b.Payload(), 0, size);
    f(std::move(b), 2, rate);
  }
  // The stream ends by itself, as when its encoder is killed.
  void End(StreamHandle h) {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = streams_[h].onEnded;
    }
    f();
  }

  std::atomic<bool> replacementFails{false};
  std::atomic<bool> videoThrows{false}, audioThrows{false};
  std::vector<RateTarget> replacementRates_;
  int replacementKeys_ = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  StreamHandle next_ = 1;
  std::map<StreamHandle, Stream> streams_;
  std::vector<StreamHandle> video_, audio_;
  std::vector<std::int64_t> audioRates_;
  int replacements_ = 0;
  std::vector<CaptureRecord> records_;
  std::vector<RateTarget> rates_;
};

class SessionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.capture = &capture_;
    deps_.watchdog = 200ms;
    deps_.fallbackRetry = 300ms;
    deps_.audioRetry = 300ms;
    deps_.writeTimeout = 500ms;
    deps_.privacyGrace = 10ms;
    server_.Start([this](http::ResponseWriter& w, http::Request& r) {
      HandleRemoteWS(w, r, nullptr, std::nullopt, deps_);
      std::lock_guard lk(mu_);
      ++ended_;
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The viewer leaves; its session's handler must be done before the fixture goes.
    client_.reset();
    if (connected_) EXPECT_TRUE(WaitEnded(10s));
    server_.Stop();
  }

  // Opens a session; `first` is the type of the first message it must send ("hello").
  // `headers`: more request header lines, each ending in CRLF.
  void Connect(const std::string& query = "codec=h264", const std::string& first = "hello",
               const std::string& headers = "") {
    client_ = std::make_unique<qrc::testing::RawClient>(server_.Port());
    ++connects_;  // each session's handler ends before the fixture goes
    client_->Send(
        "GET /ws?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
        headers + "\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") &&
           boost::asio::read(client_->Socket(), boost::asio::buffer(&c, 1)) == 1) {
      head += c;
    }
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    connected_ = true;
    hello_ = NextJSON(first, 5s);
    ASSERT_EQ(hello_.value("type", ""), first);
  }

  // One server frame (opcode, payload), or nullopt when none came in time.
  std::optional<std::pair<int, std::string>> ReadFrame(std::chrono::milliseconds wait) {
    auto& s = client_->Socket();
    auto readN = [&](void* dst, std::size_t n) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      boost::system::error_code ec;
      boost::asio::read(s, boost::asio::buffer(dst, n), ec);
      return !ec;
    };
    std::uint8_t h[2];
    if (!readN(h, 2)) return std::nullopt;
    std::uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
      std::uint8_t ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      if (!readN(ext, n)) return std::nullopt;
      len = ReadBigEndian(ext, n);
    }
    std::string payload(len, '\0');
    if (len && !readN(payload.data(), len)) return std::nullopt;
    return std::pair<int, std::string>{h[0] & 0x0F, std::move(payload)};
  }
  // The next text message of `type`, skipping media and other messages.
  nlohmann::json NextJSON(const std::string& type, std::chrono::milliseconds wait = 5s) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      auto f = ReadFrame(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
      if (!f) break;
      if (f->first != 1) continue;
      auto j = ParseJSON(f->second);
      if (j && j->value("type", "") == type) return *j;
    }
    return {};
  }
  // Whether a media packet of `kind` ('H' video, 'A' audio) comes, skipping everything else.
  bool NextMedia(char kind, std::chrono::milliseconds wait = 5s) {
    return NextPacket(kind, wait).has_value();
  }
  // The next media packet of `kind`, header included, skipping everything else.
  std::optional<std::string> NextPacket(char kind, std::chrono::milliseconds wait = 5s) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      auto f = ReadFrame(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
      if (!f) break;
      if (f->first == 2 && !f->second.empty() && f->second[0] == kind) return f->second;
    }
    return std::nullopt;
  }
  void SendText(const std::string& text) {
    std::string f{'\x81'};
    f += static_cast<char>(0x80 | text.size());  // short messages only
    f.append("\0\0\0\0", 4);                     // a zero mask leaves the payload as it is
    client_->Send(f + text);
  }
  bool WaitEnded(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return ended_ >= connects_; });
  }

  FakeCapture capture_;
  SessionDeps deps_;
  qrc::testing::ServingServer server_;
  std::unique_ptr<qrc::testing::RawClient> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  bool connected_ = false;
  int connects_ = 0;
  nlohmann::json hello_;
};

// Polls `pred` until it holds or `d` passes (the fake's state changes on session threads).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds d = 5s) {
  const auto until = Clock::now() + d;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(SessionRunTest, HelloTellsRepairOnlyToAViewerThatAskedForIt) {
  Connect("codec=h264&udp=1");
  EXPECT_FALSE(hello_.contains("udp_repair")) << hello_.dump();
  client_.reset();
  ASSERT_TRUE(WaitEnded(10s));
  Connect("codec=h264&udp=1&repair=1");
  EXPECT_EQ(hello_.value("udp_repair", 0), 1) << hello_.dump();
}

// A viewer back on a new connection names its old session, which ends at once; the token is
// told only to a viewer that asked, and names nothing for another credential.
TEST_F(SessionRunTest, AViewersNewConnectionEndsItsOldSessionByItsToken) {
  Connect("codec=h264");
  EXPECT_FALSE(hello_.contains("resume_token")) << hello_.dump();
  client_.reset();
  ASSERT_TRUE(WaitEnded(10s));

  const std::string mine = "X-Vexa-Token: mine\r\n";
  Connect("codec=h264&resume=1", "hello", mine);
  const std::string token = hello_.value("resume_token", "");
  ASSERT_EQ(token.size(), 22u) << hello_.dump();
  auto old = std::move(client_);

  Connect("codec=h264&resume=1", "hello", "X-Vexa-Token: theirs\r\n");
  EXPECT_NE(hello_.value("resume_token", ""), token);
  SendText(R"({"type":"resume","token":")" + token + R"("})");
  auto endedCount = [&](int n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return ended_ >= n; });
  };
  EXPECT_FALSE(endedCount(2, 300ms)) << "another credential's resume ended a session";
  client_.reset();
  ASSERT_TRUE(endedCount(2, 10s));

  Connect("codec=h264&resume=1", "hello", mine);
  SendText(R"({"type":"resume","token":")" + token + R"("})");
  // The old session ends while its viewer's connection is still open: the agent closes it.
  ASSERT_TRUE(endedCount(3, 5s));
  for (;;) {
    pollfd p{old->Socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the old connection stayed open";
    std::array<char, 4096> sink;
    if (::read(p.fd, sink.data(), sink.size()) <= 0) break;
  }
  // The new session goes on.
  SendText(R"({"type":"ping","t":1})");
  EXPECT_EQ(NextJSON("pong").value("t", 0), 1);
}

// A task that throws says so once, by its name, and ends its session (the viewer is let go,
// the other task stopped). Each throws when it starts its stream again.
TEST_F(SessionRunTest, ATaskThatThrowsEndsItsSession) {
  const struct {
    std::atomic<bool>* flag;
    bool video;
    const char* line;
  } cases[] = {
      {&capture_.videoThrows, true, "[Session] The video task failed: no encoder\n"},
      {&capture_.audioThrows, false, "[Session] The audio task failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t v = capture_.VideoStarts(), a = capture_.AudioStarts();
    ::testing::internal::CaptureStdout();
    Connect();
    const bool started =
        eventually([&] { return capture_.VideoStarts() > v && capture_.AudioStarts() > a; });
    // A picture first: the video stream runs on (its end is a plain restart, not the
    // replacement).
    if (started) capture_.Frame(capture_.Video(v), 1024, true);
    *c.flag = true;
    if (started) capture_.End(c.video ? capture_.Video(v) : capture_.Audio(a));
    const bool ended = WaitEnded(10s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started);
    EXPECT_TRUE(ended);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find(c.line), out.rfind(c.line)) << out;
    *c.flag = false;
    client_.reset();
  }
}

// The key would cross the network in the clear: refused with a message the viewer can act on,
// before any hello; a viewer that does not ask is told of no key.
TEST_F(SessionRunTest, SealedUdpOverPlainWebSocketIsRefusedAndNoKeyIsSent) {
  Connect("codec=h264&udp=1");
  EXPECT_FALSE(hello_.contains("udp_seal")) << hello_.dump();
  client_.reset();
  ASSERT_TRUE(WaitEnded(10s));
  const auto starts = capture_.VideoStarts();
  Connect("codec=h264&udp=1&seal=1", "error");
  EXPECT_EQ(hello_.value("message", ""),
            "Sealed UDP (seal=1) needs a TLS session: connect with wss://, or leave seal out");
  EXPECT_TRUE(WaitEnded(10s));  // the session ends by itself
  EXPECT_EQ(capture_.VideoStarts(), starts);  // no capture for a refused session
}

TEST_F(SessionRunTest, WatchdogReplacementErrorRetryAndRestart) {
  capture_.replacementFails = true;
  Connect();
  // No frame within the watchdog: the stream is stopped, the replacement runs and fails.
  EXPECT_EQ(NextJSON("error").value("message", ""), "Đang thử khởi tạo lại luồng màn hình...");
  const auto errorAt = Clock::now();
  EXPECT_TRUE(capture_.Stopped(capture_.Video(0)));
  EXPECT_EQ(capture_.Replacements(), 1);
  // The next attempt tries the engine again, after the pause.
  ASSERT_TRUE(eventually([&] { return capture_.VideoStarts() == 2; }));
  EXPECT_GE(Clock::now() - errorAt, 250ms);

  // A restart asked for while the replacement runs ends it and starts a new attempt.
  capture_.replacementFails = false;
  ASSERT_TRUE(eventually([&] { return capture_.Replacements() == 2; }));
  SendText(R"({"type":"config","fps":30})");
  EXPECT_TRUE(eventually([&] {
    capture_.Poke();
    return capture_.VideoStarts() == 3;
  }));
}

// The replacement grab starts at the start phase's rate and is driven like an engine stream:
// the rate control's steps and the viewer's key requests reach it.
TEST_F(SessionRunTest, TheReplacementTakesRatesAndKeyRequests) {
  Connect();
  ASSERT_TRUE(eventually([&] { return capture_.Replacements() == 1; }));
  const auto recs = capture_.Records();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.back().start.kbps, 3750);  // a quarter of the asked 15 Mbit/s
  EXPECT_EQ(recs.front().start.kbps, 3750);
  SendText(R"({"type":"idr"})");
  ASSERT_TRUE(eventually([&] { return capture_.ReplacementKeys() >= 1; }));
  // No sign from the path: the start phase climbs, a second or so in.
  ASSERT_TRUE(eventually([&] { return !capture_.ReplacementRates().empty(); }));
  EXPECT_EQ(capture_.ReplacementRates().front().kbps, 5625);
}

// The session picks the monitor and makes the one record that every capture of an attempt
// takes, clamped there; "stream_info" still reports the settings as stored.
TEST_F(SessionRunTest, EveryCaptureOfAnAttemptTakesTheSessionsOneRecord) {
  capture_.replacementFails = true;
  Connect();
  ASSERT_TRUE(eventually([&] { return capture_.VideoStarts() == 1; }));
  SendText(R"({"type":"config","fps":500,"bitrate":300,"monitor":7})");
  ASSERT_TRUE(eventually([&] { return capture_.VideoStarts() == 2; }));
  // The engine's stream after the change, then (no frame: the watchdog) the replacement's.
  ASSERT_TRUE(eventually([&] {
    const auto recs = capture_.Records();
    return std::count_if(recs.begin(), recs.end(),
                         [](const CaptureRecord& r) { return r.cfg.FPS == 120; }) >= 2;
  }));
  capture_.Frame(capture_.Video(1), 100, true);
  const auto info = NextJSON("stream_info");
  EXPECT_EQ(info.value("fps", 0), 500);
  EXPECT_EQ(info.value("monitor", -1), 1);
  const auto recs = capture_.Records();
  ASSERT_GE(recs.size(), 3u);  // the engine's twice, the replacement at least once
  EXPECT_EQ(recs[0].monitor.Name, "");
  EXPECT_EQ(recs[0].cfg.Codec, "h264");
  std::size_t after = 0;
  for (const auto& r : recs) {
    if (r.cfg.FPS == 60) {  // before the change: the first monitor, as asked
      EXPECT_EQ(std::tie(r.monitor.Name, r.cfg.Monitor, r.cfg.Bitrate),
                std::make_tuple(std::string(), std::int64_t{0}, std::int64_t{15}));
      continue;
    }
    ++after;  // after it: the last monitor (7 is past the end), rate and bitrate clamped
    EXPECT_EQ(std::tie(r.monitor.Name, r.cfg.Monitor, r.cfg.FPS, r.cfg.Bitrate),
              std::make_tuple(std::string("second"), std::int64_t{1}, std::int64_t{120},
                              std::int64_t{80}));
  }
  EXPECT_GE(after, 2u);
}

TEST_F(SessionRunTest, CaptureThatEndsByItselfIsStartedAgain) {
  Connect();
  ASSERT_TRUE(
      eventually([&] { return capture_.VideoStarts() == 1 && capture_.AudioStarts() == 1; }));
  const StreamHandle v = capture_.Video(0), a = capture_.Audio(0);
  capture_.Frame(v, 100, true);
  EXPECT_EQ(NextJSON("stream_info").value("capture", ""), "linux-native-ffmpeg");
  EXPECT_TRUE(NextMedia('H'));
  capture_.Chunk(a);
  EXPECT_TRUE(NextMedia('A'));

  // The encoder and the recorder die (kill -9): both start again after their pause.
  const auto at = Clock::now();
  capture_.End(v);
  capture_.End(a);
  ASSERT_TRUE(
      eventually([&] { return capture_.VideoStarts() == 2 && capture_.AudioStarts() == 2; }));
  EXPECT_GE(Clock::now() - at, 250ms);
  EXPECT_TRUE(capture_.Stopped(v));
  EXPECT_TRUE(capture_.Stopped(a));
  capture_.Frame(capture_.Video(1), 100, true);
  EXPECT_EQ(NextJSON("stream_info").value("capture", ""), "linux-native-ffmpeg");
  capture_.Chunk(capture_.Audio(1));
  EXPECT_TRUE(NextMedia('A'));

  // A late end report of a stream already replaced changes nothing.
  capture_.End(v);
  std::this_thread::sleep_for(deps_.fallbackRetry + 100ms);
  EXPECT_EQ(capture_.VideoStarts(), 2u);

  // A stream that ends before its first frame goes to the replacement, whose failure the
  // viewer is told of.
  capture_.replacementFails = true;
  capture_.End(capture_.Video(1));  // this one had frames: a plain restart
  ASSERT_TRUE(eventually([&] { return capture_.VideoStarts() == 3; }));
  capture_.End(capture_.Video(2));
  EXPECT_EQ(NextJSON("error").value("message", ""), "Đang thử khởi tạo lại luồng màn hình...");
  EXPECT_EQ(capture_.Replacements(), 1);
}

TEST_F(SessionRunTest, RecorderThatKeepsEndingAtOnceIsRetriedButLoggedOnce) {
  ::testing::internal::CaptureStdout();
  Connect();
  // No sound server: every recorder ends at once, and is started again after its pause.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return capture_.AudioStarts() == i + 1; }));
    capture_.End(capture_.Audio(i));
  }
  ASSERT_TRUE(eventually([&] { return capture_.AudioStarts() == 4; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = out.find("Audio capture ended", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
}

TEST_F(SessionRunTest, ViewerThatStopsReadingIsLetGo) {
  Connect();
  ASSERT_TRUE(
      eventually([&] { return capture_.VideoStarts() == 1 && capture_.AudioStarts() == 1; }));
  const StreamHandle v = capture_.Video(0), a = capture_.Audio(0);
  // Media keeps coming and the viewer keeps sending pings, but reads nothing.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      capture_.Frame(v, 256 * 1024, true);
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::string ping = std::string("\x81\x8f\0\0\0\0", 6) + R"({"type":"ping"})";
  const auto start = Clock::now();
  bool sending = true;  // until the agent closes the connection
  while (!WaitEnded(1ms) && Clock::now() - start < 30s) {
    pollfd p{client_->Socket().native_handle(), POLLOUT, 0};
    if (sending && ::poll(&p, 1, 0) == 1) sending = client_->TrySend(ping);
  }
  stop = true;
  feeder.join();
  // Bounded by the time to fill the socket buffers plus the write deadline.
  EXPECT_TRUE(WaitEnded(0ms));
  EXPECT_LT(Clock::now() - start, 15s);
  // The captures it started are stopped, and the session is no longer counted.
  EXPECT_TRUE(capture_.Stopped(v));
  EXPECT_TRUE(capture_.Stopped(a));
  EXPECT_EQ(LiveSessionCount(), 0);
}

// A viewer that reads far less than the encoder makes: pictures are dropped for want of room,
// and the running stream is asked for falling rates while the session goes on.
TEST_F(SessionRunTest, ASenderThatCannotWriteLowersTheEncodersRate) {
  ::testing::internal::CaptureStdout();
  Connect();
  ASSERT_TRUE(eventually([&] { return capture_.VideoStarts() == 1; }));
  const StreamHandle v = capture_.Video(0);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      capture_.Frame(v, 64 * 1024, true);
      std::this_thread::sleep_for(5ms);
    }
  });
  const int fd = client_->Socket().native_handle();
  std::vector<char> buf(16 * 1024);
  const auto start = Clock::now();
  while (capture_.Rates().size() < 3 && Clock::now() - start < 10s) {
    ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);  // about 0.8 MB/s
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  feeder.join();
  const auto rates = capture_.Rates();
  ASSERT_GE(rates.size(), 3u);
  EXPECT_LE(rates[0].kbps, 15000 * 85 / 100);  // the record's 15 Mbit/s, cut at once
  for (std::size_t i = 1; i < rates.size(); ++i) EXPECT_LT(rates[i].kbps, rates[i - 1].kbps);
  EXPECT_FALSE(WaitEnded(0ms));  // the session lives on
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Session] Video rate "), std::string::npos) << out;
  EXPECT_NE(out.find("pictures dropped"), std::string::npos) << out;
}

TEST_F(SessionRunTest, SilentViewerEndsItsSessionAtTheIdleBound) {
  deps_.readIdle = 400ms;
  Connect();
  ASSERT_TRUE(
      eventually([&] { return capture_.VideoStarts() == 1 && capture_.AudioStarts() == 1; }));
  const StreamHandle v = capture_.Video(0);
  // A viewer that pings more often than the bound stays.
  auto silent = Clock::now();
  for (int i = 0; i < 8; ++i) {
    SendText(R"({"type":"ping","t":1})");
    silent = Clock::now();
    EXPECT_FALSE(WaitEnded(150ms));
  }
  // Then it goes silent (media keeps flowing to it): the session ends within the bound.
  ASSERT_TRUE(WaitEnded(3s));
  EXPECT_GE(Clock::now() - silent, 350ms);
  EXPECT_TRUE(capture_.Stopped(v));
  EXPECT_EQ(LiveSessionCount(), 0);
}

// A viewer that asks for no sound gets no recorder; asking mid-session starts one, and turning
// sound off stops it.
TEST_F(SessionRunTest, RecorderRunsOnlyWhileAudioIsAsked) {
  ::testing::internal::CaptureStdout();
  Connect("codec=h264&audio=0");
  ASSERT_TRUE(eventually([&] { return capture_.VideoStarts() == 1; }));
  std::this_thread::sleep_for(deps_.audioRetry + 200ms);  // past any retry
  EXPECT_EQ(capture_.AudioStarts(), 0u);

  SendText(R"({"type":"config","audio":true})");
  ASSERT_TRUE(eventually([&] { return capture_.AudioStarts() == 1; }));
  capture_.Chunk(capture_.Audio(0));
  EXPECT_TRUE(NextMedia('A'));

  SendText(R"({"type":"config","audio":false})");
  ASSERT_TRUE(eventually([&] { return capture_.Stopped(capture_.Audio(0)); }));
  std::this_thread::sleep_for(deps_.audioRetry + 200ms);
  EXPECT_EQ(capture_.AudioStarts(), 1u);
  // A chunk its reader still hands over after the stop goes nowhere.
  capture_.Chunk(capture_.Audio(0));
  EXPECT_FALSE(NextMedia('A', 300ms));

  SendText(R"({"type":"config","audio":true})");
  EXPECT_TRUE(eventually([&] { return capture_.AudioStarts() == 2; }));
  EXPECT_EQ(capture_.VideoStarts(), 1u);  // video never restarted for it
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Audio capture ended"), std::string::npos) << out;
}

// Opus, asked in the query: the viewer is told, the recorder runs at the rate Opus takes,
// and each 20 ms of sound leaves as one Opus packet behind the usual audio header. Changing
// back to PCM tells the viewer again and restarts the recorder.
TEST_F(SessionRunTest, OpusWhenAskedAndToldOfTheCodec) {
  Connect("codec=h264&audio_sr=6000&audio_codec=opus&audio_kbps=32");
  const auto info = NextJSON("audio_info");
  EXPECT_EQ(info.value("codec", ""), "opus");
  EXPECT_EQ(info.value("rate", 0), 8000);
  EXPECT_EQ(info.value("channels", 0), 2);
  EXPECT_EQ(info.value("kbps", 0), 32);
  EXPECT_EQ(info.value("frame_ms", 0), 20);
  ASSERT_TRUE(eventually([&] { return capture_.AudioStarts() == 1; }));
  EXPECT_EQ(capture_.AudioRate(0), 8000);
  // 8 kHz stereo: 640 bytes a frame. 960 bytes make one packet and half a frame.
  capture_.Chunk(capture_.Audio(0), 960, 8000);
  const auto packet = NextPacket('A');
  ASSERT_TRUE(packet);
  ASSERT_GT(packet->size(), 8u);
  EXPECT_LT(packet->size(), 8 + 640u);
  EXPECT_EQ(packet->substr(1, 5), std::string("\x02\0\0\x1f\x40", 5));  // stereo, 8000
  capture_.Chunk(capture_.Audio(0), 320, 8000);  // completes the second frame
  EXPECT_TRUE(NextMedia('A'));

  SendText(R"({"type":"config","audio_codec":"pcm"})");
  const auto pcm = NextJSON("audio_info");
  EXPECT_EQ(pcm.value("codec", ""), "pcm");
  EXPECT_EQ(pcm.value("rate", 0), 6000);
  ASSERT_TRUE(eventually([&] { return capture_.AudioStarts() == 2; }));
  EXPECT_TRUE(capture_.Stopped(capture_.Audio(0)));
  EXPECT_EQ(capture_.AudioRate(1), 6000);
  capture_.Chunk(capture_.Audio(1), 960, 6000);
  const auto raw = NextPacket('A');
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 8 + 960u);  // PCM as it came
}

// A viewer that asks for nothing sees no "audio_info" and PCM chunks as they came.
TEST_F(SessionRunTest, ViewerThatAsksNothingGetsPlainPCM) {
  Connect();
  ASSERT_TRUE(eventually([&] { return capture_.AudioStarts() == 1; }));
  EXPECT_EQ(capture_.AudioRate(0), 24000);
  capture_.Chunk(capture_.Audio(0));
  const auto until = Clock::now() + 2s;
  bool packet = false;
  while (!packet && Clock::now() < until) {
    auto f = ReadFrame(500ms);
    ASSERT_TRUE(f);
    if (f->first == 1) {
      EXPECT_EQ(f->second.find("audio_info"), std::string::npos) << f->second;
    }
    if (f->first == 2 && f->second[0] == 'A') {
      EXPECT_EQ(f->second.size(), 8 + 960u);
      packet = true;
    }
  }
  EXPECT_TRUE(packet);
}

}  // namespace
}  // namespace qrc
