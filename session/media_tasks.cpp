// The media pump's tasks: the video task (attempts, watchdog, replacement capture, restarts,
// the encoder's rate), the audio task, and the making of the sender, the session socket's one
// writer.
#include <cstdio>

#include "base/json_write.h"
#include "base/log.h"
#include "base/worker.h"
#include "engine/stream_control.h"
#include "session/audio_encoder.h"
#include "session/session_state.h"

namespace qrc {
namespace {

void sendStreamInfo(const SessionPtr& s, const StreamConfig& cfg, const MonitorInfo& mon,
                    const std::vector<MonitorInfo>& monitors, bool hevc, std::uint32_t w,
                    std::uint32_t h, std::string_view capture) {
  s->send({{"type", "stream_info"},
           {"capture", capture},
           {"codec", hevc ? "hevc" : "h264"},
           {"chroma444", cfg.Chroma444},
           {"fps", cfg.FPS},
           {"bitrate", cfg.Bitrate},
           {"audio_sr", cfg.AudioSR},
           {"monitor", mon.Index},
           {"width", w},
           {"height", h},
           {"hz", mon.Hz},
           {"monitors", ToJSON(monitors)}});
}

// Waits `pause`, cut short by a restart; false when the session ended meanwhile.
bool pauseBeforeRetry(const SessionPtr& s, unsigned restartEvent, std::chrono::milliseconds pause) {
  return s->events.WaitFor(restartEvent, std::chrono::steady_clock::now() + pause) !=
         SessionEvents::kEnded;
}

// A flag that the capture's end callback sets, so that the task can tell its own stream's end
// from a late report of a stream it already stopped.
using EndFlag = std::shared_ptr<std::atomic<bool>>;

std::function<void()> endReporter(const SessionPtr& s, const EndFlag& flag,
                                  SessionEvents::Event e) {
  return [weak = std::weak_ptr<Session>(s), flag, e] {
    flag->store(true);
    if (auto sp = weak.lock()) sp->events.Raise(e);
  };
}

enum class Outcome { kNext, kRetryLater, kReplace };

constexpr auto kRatePoll = std::chrono::milliseconds(250);
constexpr auto kWriteStall = std::chrono::milliseconds(400);
constexpr auto kMaxVideoAge = std::chrono::milliseconds(500);
// Half a second at 60 fps, as old as the writer lets a picture get (kMaxVideoAge): a loss-based
// TCP sender's retransmission timeout (200 ms, twice that when the retransmission is lost as
// well) and the halved window after it are waited out rather than answered with a drop to the
// next key picture, which costs a quarter of a second of pictures at the least.
constexpr std::size_t kVideoLane = 30;
constexpr auto kRateLogEvery = std::chrono::seconds(3);

// The rate line of the log: at most once every few seconds, and only when the rate changed or
// pictures were dropped since the last one.
class RateLog {
 public:
  void Note(const std::optional<RateDecision>& d, const RateTarget& before,
            const RateTarget& current, const RateFigures& f,
            std::chrono::steady_clock::time_point now) {
    if (d) {
      const bool down = current.kbps < before.kbps || current.fps < before.fps;
      reason_ = (down ? "down: " : "up: ") + d->reason;
    }
    const std::uint64_t dropped = f.dropped - std::min(f.dropped, droppedLogged_);
    if ((reason_.empty() && dropped == 0) || (logged_ && now - lastAt_ < kRateLogEvery)) return;
    std::string parts;
    auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
    if (f.deliveredBps) {
      char mbps[32];
      std::snprintf(mbps, sizeof mbps, "%.1f", static_cast<double>(f.deliveredBps) / 1e6);
      add("path delivers " + std::string(mbps) + " Mbit/s");
    }
    if (f.rttMs) add("rtt " + std::to_string(f.rttMs) + " ms");
    if (dropped) add(std::to_string(dropped) + (dropped == 1 ? " picture" : " pictures") + " dropped");
    if (!reason_.empty()) add(reason_);
    LogLine("[Session] Video rate " + std::to_string(current.kbps) + " kbit/s " +
            std::to_string(current.fps) + " fps (" + parts + ")");
    logged_ = true;
    lastAt_ = now;
    droppedLogged_ = f.dropped;
    reason_.clear();
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point lastAt_{};
  std::uint64_t droppedLogged_ = 0;
  std::string reason_;
};

// Datagrams leave a little faster than the encoder's rate, so that a picture larger than the
// mean is spread out without building a queue of its own (the highway adds its parity).
constexpr double kPaceAbove = 1.3;

void paceUDP(const SessionPtr& s, const RateTarget& t) {
  if (s->udp && t.kbps > 0) {
    s->udp->SetPaceRate(static_cast<std::uint64_t>(static_cast<double>(t.kbps) * 1000 * kPaceAbove));
  }
}

// Starts the rate control over for a new attempt, with its start phase: the encoder starts at
// the rate this returns, not at the asked maximum, which a narrow path could not carry.
RateTarget startRate(const SessionPtr& s, const CaptureRecord& rec) {
  RateTarget t;
  {
    std::lock_guard lk(s->rateMu);
    // A repair viewer's path is probed with parity before each step of the start.
    s->rate.Reset(rec.cfg.Bitrate * 1000, rec.cfg.FPS, /*startPhase=*/true, s->udpRepair);
    t = s->rate.Current();
  }
  paceUDP(s, t);
  return t;
}

// Applies the rate controller's decision, if any, to the running stream.
void followRate(const SessionPtr& s, const std::function<void(RateTarget)>& apply, RateLog& log) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<RateDecision> d;
  RateTarget before, current;
  RateFigures f;
  bool probing;
  {
    std::lock_guard lk(s->rateMu);
    before = s->rate.Current();
    d = s->rate.Poll(now);
    current = s->rate.Current();
    f = s->rate.Figures();
    probing = s->rate.Probing();
  }
  if (s->udp) s->udp->SetProbe(probing);
  if (d) {
    apply(d->target);
    paceUDP(s, d->target);
  }
  log.Note(d, before, current, f, now);
}

// Runs one engine stream until a restart, the end of the session, or the stream's own end.
Outcome runEngineAttempt(const SessionPtr& s, const StreamConfig& cfg, const CaptureRecord& rec,
                         const std::shared_ptr<VideoSink>& sink) {
  SessionCapture& cap = s->capture;
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  s->events.Clear(SessionEvents::kCaptureEnded);
  // The capture thread may call a moment after the session is gone: the sink writes into the
  // session's queues, so it runs only while the session can be held.
  const auto started = cap.StartVideo(
      rec,
      [sink, weak = std::weak_ptr<Session>(s)](MediaBuffer unit, std::uint8_t flags,
                                               std::uint32_t w, std::uint32_t h, std::uint64_t) {
        if (auto sp = weak.lock())
          sink->OnFrame(std::move(unit), flags & 1, flags & 2, w, h, kEngineLabel);
      },
      endReporter(s, ended, SessionEvents::kCaptureEnded));
  if (!started.ok() || started.value() == 0) {
    LogLine("[Session] Native capture unavailable (" +
            (started.ok() ? std::string("no stream handle") : started.message()) +
            "), using the replacement capture");
    return Outcome::kReplace;
  }
  const StreamHandle handle = started.value();
  LogLine("[Session] Native capture started (" + cfg.Codec + " @" + std::to_string(cfg.FPS) +
          "fps " + std::to_string(cfg.Bitrate) + "Mbps)");
  RateLog log;
  const auto apply = [&cap, h = handle](RateTarget t) { cap.SetRate(h, t); };
  Outcome outcome = Outcome::kNext;
  bool watching = true;
  const auto deadline = std::chrono::steady_clock::now() + s->deps.watchdog;
  auto nextPoll = std::chrono::steady_clock::now() + kRatePoll;
  for (;;) {
    const auto ev = s->events.WaitFor(
        SessionEvents::kRestart | SessionEvents::kKeyRequest | SessionEvents::kCaptureEnded,
        watching ? std::min(deadline, nextPoll) : nextPoll);
    if (ev == SessionEvents::kNone) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextPoll) {
        followRate(s, apply, log);
        nextPoll = now + kRatePoll;
      }
      if (!watching || now < deadline) continue;
      watching = false;  // the watchdog, once per attempt
      if (sink->InfoSent()) continue;
      LogLine("[Session] Native engine produced no frame in " + durationText(s->deps.watchdog) +
              " -> switching to " + std::string(kReplacementLabel));
      outcome = Outcome::kReplace;
      break;
    }
    if (ev == SessionEvents::kKeyRequest) {
      cap.RequestIDR(handle);
      continue;
    }
    if (ev == SessionEvents::kCaptureEnded) {
      if (!ended->load()) continue;  // a stream of an earlier attempt
      if (sink->InfoSent()) {
        LogLine("[Session] Native capture ended; starting it again");
        outcome = Outcome::kRetryLater;
      } else {
        LogLine("[Session] Native capture ended before its first frame -> switching to " +
                std::string(kReplacementLabel));
        outcome = Outcome::kReplace;
      }
      break;
    }
    break;  // restart or the end of the session
  }
  cap.StopStream(handle);
  return outcome;
}

// The replacement capture, run directly in a child of the session context, with the same
// rate control and key requests as an engine stream (through a control of its own).
Outcome runReplacementAttempt(const SessionPtr& s, const CaptureRecord& rec,
                              const std::shared_ptr<VideoSink>& sink) {
  Status result;
  StreamControl control;
  s->events.Clear(SessionEvents::kFallbackDone);
  Worker runner("[Session] The replacement capture", [&](std::stop_token token) {
    try {
      result = s->capture.RunReplacement(
          token,
          [sink](MediaBuffer unit, bool key, bool hevc, std::uint32_t w, std::uint32_t h) {
            sink->OnFrame(std::move(unit), key, hevc, w, h, kReplacementLabel);
          },
          rec, &control);
    } catch (const std::exception& e) {
      result = Status::Error(e.what());
    } catch (...) {
      result = Status::Error("replacement capture failed");
    }
    s->events.Raise(SessionEvents::kFallbackDone);
  });
  std::stop_callback followSession(s->ctx.get_token(), [&runner] { runner.RequestStop(); });
  RateLog log;
  const auto apply = [&control](RateTarget t) { control.SetRate(t); };
  auto nextPoll = std::chrono::steady_clock::now() + kRatePoll;
  SessionEvents::Event ev;
  for (;;) {
    ev = s->events.WaitFor(
        SessionEvents::kFallbackDone | SessionEvents::kRestart | SessionEvents::kKeyRequest,
        nextPoll);
    if (ev == SessionEvents::kKeyRequest) {
      control.RequestKey();
      continue;
    }
    if (ev != SessionEvents::kNone) break;
    followRate(s, apply, log);
    nextPoll = std::chrono::steady_clock::now() + kRatePoll;
  }
  runner.Stop();
  s->events.Clear(SessionEvents::kFallbackDone);
  if (ev == SessionEvents::kFallbackDone && !result.ok() && !s->ended()) {
    LogLine("[Session] Video fallback error: " + result.message());
    s->send({{"type", "error"}, {"message", "Đang thử khởi tạo lại luồng màn hình..."}});
    return Outcome::kRetryLater;
  }
  return Outcome::kNext;
}

// One recorder's way out: closed when the task stops the recorder, so a late chunk goes
// nowhere, and the encoder when the viewer asked for Opus (the reader thread alone feeds it).
struct RecorderOutput {
  std::mutex mu;
  bool open = true;
  std::unique_ptr<OpusPacketizer> opus;
};

AudioCallbackFunc recorderSink(const SessionPtr& s, const std::shared_ptr<RecorderOutput>& out) {
  return [weak = std::weak_ptr<Session>(s), out](MediaBuffer pcm, std::uint8_t channels,
                                                 std::uint32_t rate) {
    auto sp = weak.lock();
    if (!sp) return;
    bool wanted;
    {
      std::shared_lock lk(sp->cfgMu);
      wanted = sp->cfg.Audio;
    }
    if (!wanted || pcm.PayloadSize() == 0) return;
    // Held while encoding (no I/O: a put into the queue never waits).
    std::lock_guard lk(out->mu);
    if (!out->open) return;
    auto put = [&](MediaBuffer packet) {
      writeAudioHeader(packet, channels, rate, unixMillis());
      MediaPacket p{std::move(packet), true, false};
      sp->out->Lanes().TryPutAudio(p);  // a full lane drops the chunk
    };
    if (out->opus) {
      out->opus->Add(pcm.PayloadSpan(), put);
    } else {
      put(std::move(pcm));
    }
  };
}

nlohmann::json audioInfo(const OpusPacketizer* opus, std::int64_t rate) {
  if (!opus) return {{"type", "audio_info"}, {"codec", "pcm"}, {"rate", rate}, {"channels", 2}};
  return {{"type", "audio_info"},
          {"codec", "opus"},
          {"rate", rate},
          {"channels", OpusPacketizer::kChannels},
          {"kbps", opus->Kbps()},
          {"frame_ms", OpusPacketizer::kFrameMs}};
}

}  // namespace

void videoTask(const SessionPtr& s) {
  while (!s->ended()) {
    StreamConfig cfg;
    {
      std::shared_lock lk(s->cfgMu);
      cfg = s->cfg;
    }
    const auto monitors = s->capture.Monitors();
    const MonitorInfo mon = pickMonitor(monitors, cfg.Monitor);
    {
      std::unique_lock lk(s->monMu);
      s->active = mon;
    }
    std::weak_ptr<Session> weak = s;
    VideoSink::Hooks hooks;
    hooks.streamInfo = [weak, cfg, mon, monitors](bool hevc, std::uint32_t w, std::uint32_t h,
                                                  std::string_view capture) {
      if (auto sp = weak.lock()) sendStreamInfo(sp, cfg, mon, monitors, hevc, w, h, capture);
    };
    hooks.requestKeyFrame = [weak] {
      // Not while the path takes nothing: the key picture would be stale when it comes back,
      // and would hold back the one asked for then (the encoder restarts once a second).
      if (auto sp = weak.lock(); sp && !sp->out->Stalled()) sp->events.Raise(SessionEvents::kKeyRequest);
    };
    hooks.dropped = [weak] {
      // A path that takes nothing at all (an outage) is no reason to send less once it is back.
      if (auto sp = weak.lock(); sp && !sp->out->Stalled()) {
        std::lock_guard lk(sp->rateMu);
        sp->rate.OnVideoDropped(std::chrono::steady_clock::now());
      }
    };
    auto sink = std::make_shared<VideoSink>(s->out->Lanes(), s->videoSeq, std::move(hooks));

    // The one record every capture of this attempt takes: the settings go down from here.
    CaptureRecord rec = captureRecord(mon, cfg);
    rec.start = startRate(s, rec);
    Outcome outcome = Outcome::kReplace;
    if (s->capture.Loaded()) outcome = runEngineAttempt(s, cfg, rec, sink);
    if (outcome == Outcome::kReplace && !s->ended()) {
      // The replacement starts over from the start phase too: its encoder is a new one.
      rec.start = startRate(s, rec);
      outcome = runReplacementAttempt(s, rec, sink);
    }
    if (outcome == Outcome::kRetryLater &&
        !pauseBeforeRetry(s, SessionEvents::kRestart, s->deps.fallbackRetry)) {
      return;
    }
  }
}

void audioTask(const SessionPtr& s) {
  // Without a sound server every recorder ends at once: say so once per run of quick ends, not
  // every retry.
  bool quickEndsLogged = false;
  // What the viewer was last told of the audio codec: only a viewer that asked for Opus is
  // told at all, so one that asked for nothing sees the PCM packets as they always were.
  std::string told;
  while (!s->ended()) {
    StreamConfig cfg;
    {
      std::shared_lock lk(s->cfgMu);
      cfg = s->cfg;
    }
    if (!cfg.Audio) {
      // No recorder for a viewer that wants no sound, until it asks for some.
      if (s->events.Wait(SessionEvents::kAudioRestart) == SessionEvents::kEnded) return;
      continue;
    }
    const auto out = std::make_shared<RecorderOutput>();
    std::int64_t rate = cfg.AudioSR;
    if (cfg.AudioOpus) {
      out->opus = OpusPacketizer::Create(opusRateFor(cfg.AudioSR), cfg.AudioKbps);
      if (out->opus) {
        rate = out->opus->Rate();
      } else {
        LogLine("[Session] Opus encoder unavailable; sending PCM audio");
      }
    }
    if (cfg.AudioOpus || !told.empty()) {
      const nlohmann::json info = audioInfo(out->opus.get(), rate);
      const std::string text = EncodeJSON(info).value_or("");
      if (text != told) {
        // Packets of the codec before must not reach a viewer told of the next one.
        s->out->Lanes().DropAudio();
        s->send(info);
        told = text;
      }
    }
    const auto startedAt = std::chrono::steady_clock::now();
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    s->events.Clear(SessionEvents::kAudioEnded);
    const auto started = s->capture.StartAudio(
        rate, recorderSink(s, out), endReporter(s, ended, SessionEvents::kAudioEnded));
    if (started.ok() && started.value() != 0) {
      SessionEvents::Event ev;
      do {
        ev = s->events.Wait(SessionEvents::kAudioRestart | SessionEvents::kAudioEnded);
      } while (ev == SessionEvents::kAudioEnded && !ended->load());
      s->capture.StopStream(started.value());
      {
        // A chunk the recorder's reader still hands over goes nowhere from here on.
        std::lock_guard lk(out->mu);
        out->open = false;
      }
      if (ev == SessionEvents::kEnded) return;
      if (ev == SessionEvents::kAudioRestart) continue;
      const bool quick = std::chrono::steady_clock::now() - startedAt < std::chrono::seconds(10);
      if (!quick || !quickEndsLogged) LogLine("[Session] Audio capture ended; starting it again");
      quickEndsLogged = quick;
    }
    if (!pauseBeforeRetry(s, SessionEvents::kAudioRestart, s->deps.audioRetry)) return;
  }
}

void Session::startSender(const std::shared_ptr<Session>& s) {
  // A path that takes nothing for the whole write deadline ends the session; the viewer is
  // told why when the kernel still has room for it.
  const std::string reason = "network path stalled";
  std::string close{static_cast<char>(1011 >> 8), static_cast<char>(1011 & 0xFF)};
  close += reason;
  std::vector<std::pair<int, std::string>> lastWords;
  if (auto text = EncodeJSON({{"type", "error"}, {"message", "The network path stalled; the session ended"}})) {
    lastWords.emplace_back(kWSOpText, std::move(*text));
  }
  lastWords.emplace_back(kWSOpClose, std::move(close));
  s->ws->SetLastWords(std::move(lastWords));

  std::weak_ptr<Session> weak = s;
  WSSender::Options o;
  // Room for the pictures that queue behind a key picture while it leaves (a key picture is
  // several mean pictures): dropping them would ask for another key picture, another burst.
  // How old they may grow is bounded by the writer (kMaxVideoAge), not by their number.
  o.room = {4 << 20, kVideoLane, 16};
  o.paceKernel = true;
  // After a stall (an outage, a retransmission) the viewer gets the present, not the queue:
  // what waited is dropped and a key picture asked for.
  o.stallAfter = kWriteStall;
  o.maxVideoAge = kMaxVideoAge;
  o.retransmitCap = std::chrono::seconds(1);
  o.onVideoSkipped = [weak] {
    if (auto sp = weak.lock()) sp->events.Raise(SessionEvents::kKeyRequest);
  };
  o.route = [weak](const MediaPacket& p) {
    auto sp = weak.lock();
    if (!sp || !sp->udp) return false;
    bool preferUDP;
    {
      std::shared_lock lk(sp->cfgMu);
      preferUDP = sp->cfg.PreferUDP;
    }
    return preferUDP && sp->udp->SendFrame(p.payload.Packet(), p.isAudio, p.isKey);
  };
  o.onSample = [weak](const WSPathSample& w) {
    auto sp = weak.lock();
    if (!sp) return;
    PathSample p;
    p.at = w.at;
    p.deliveredBps = std::max(w.ackedBps, w.appLimited ? 0 : w.deliveryRateBps);
    p.rttMs = w.rttMs;
    p.lossFraction = w.lossFraction;
    p.delayTrendMs = w.backlogAgeTrendMs;
    p.backlogAgeMs = w.backlogAgeMs;
    p.queuedBytes = w.unsentBytes;
    std::lock_guard lk(sp->rateMu);
    sp->rate.OnSample(p);
  };
  s->out = std::make_shared<WSSender>(s->ws, std::move(o));
}

}  // namespace qrc
