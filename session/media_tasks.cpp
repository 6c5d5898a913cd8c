// The media pump's tasks: the video task (attempts, watchdog, replacement capture, restarts),
// the audio task and the sender, the session socket's one writer.
#include <thread>

#include "base/json_write.h"
#include "base/log.h"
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
  if (started.error || started.handle == 0) {
    LogLine("[Session] Native capture unavailable (" + started.error.value_or("no stream handle") +
            "), using the replacement capture");
    return Outcome::kReplace;
  }
  LogLine("[Session] Native capture started (" + cfg.Codec + " @" + std::to_string(cfg.FPS) +
          "fps " + std::to_string(cfg.Bitrate) + "Mbps)");
  Outcome outcome = Outcome::kNext;
  bool watching = true;
  const auto deadline = std::chrono::steady_clock::now() + s->deps.watchdog;
  for (;;) {
    const auto ev = s->events.WaitFor(
        SessionEvents::kRestart | SessionEvents::kKeyRequest | SessionEvents::kCaptureEnded,
        watching ? deadline : std::chrono::steady_clock::time_point::max());
    if (ev == SessionEvents::kNone) {  // the watchdog, once per attempt
      watching = false;
      if (sink->InfoSent()) continue;
      LogLine("[Session] Native engine produced no frame in " + durationText(s->deps.watchdog) +
              " -> switching to " + std::string(kReplacementLabel));
      outcome = Outcome::kReplace;
      break;
    }
    if (ev == SessionEvents::kKeyRequest) {
      cap.RequestIDR(started.handle);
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
  cap.StopStream(started.handle);
  return outcome;
}

// The replacement capture, run directly in a child of the session context.
Outcome runReplacementAttempt(const SessionPtr& s, const CaptureRecord& rec,
                              const std::shared_ptr<VideoSink>& sink) {
  std::stop_source child;
  std::stop_callback followSession(s->ctx.get_token(), [&child] { child.request_stop(); });
  CaptureError result;
  s->events.Clear(SessionEvents::kFallbackDone);
  std::thread runner([&, token = child.get_token()] {
    try {
      result = s->capture.RunReplacement(
          token,
          [sink](MediaBuffer unit, bool key, bool hevc, std::uint32_t w, std::uint32_t h) {
            sink->OnFrame(std::move(unit), key, hevc, w, h, kReplacementLabel);
          },
          rec);
    } catch (const std::exception& e) {
      result = std::string(e.what());
    } catch (...) {
      result = std::string("replacement capture failed");
    }
    s->events.Raise(SessionEvents::kFallbackDone);
  });
  const auto ev = s->events.Wait(SessionEvents::kFallbackDone | SessionEvents::kRestart);
  child.request_stop();
  runner.join();
  s->events.Clear(SessionEvents::kFallbackDone);
  if (ev == SessionEvents::kFallbackDone && result && !s->ended()) {
    LogLine("[Session] Video fallback error: " + *result);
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
      mediaPkt p{std::move(packet), true, false};
      sp->queues.TryPutAudio(p);  // a full queue drops the chunk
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
    auto sink = std::make_shared<VideoSink>(
        s->queues, s->videoSeq,
        VideoSink::Hooks{[weak, cfg, mon, monitors](bool hevc, std::uint32_t w, std::uint32_t h,
                                                    std::string_view capture) {
                           if (auto sp = weak.lock())
                             sendStreamInfo(sp, cfg, mon, monitors, hevc, w, h, capture);
                         },
                         [weak] {
                           if (auto sp = weak.lock()) sp->events.Raise(SessionEvents::kKeyRequest);
                         }});

    // The one record every capture of this attempt takes: the settings go down from here.
    const CaptureRecord rec = captureRecord(mon, cfg);
    Outcome outcome = Outcome::kReplace;
    if (s->capture.Loaded()) outcome = runEngineAttempt(s, cfg, rec, sink);
    if (outcome == Outcome::kReplace && !s->ended()) {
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
      out->opus = OpusPacketizer::Create(OpusRateFor(cfg.AudioSR), cfg.AudioKbps);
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
        s->queues.DropAudio();
        s->send(info);
        told = text;
      }
    }
    const auto startedAt = std::chrono::steady_clock::now();
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    s->events.Clear(SessionEvents::kAudioEnded);
    const auto started = s->capture.StartAudio(
        rate, recorderSink(s, out), endReporter(s, ended, SessionEvents::kAudioEnded));
    if (started.handle != 0) {
      SessionEvents::Event ev;
      do {
        ev = s->events.Wait(SessionEvents::kAudioRestart | SessionEvents::kAudioEnded);
      } while (ev == SessionEvents::kAudioEnded && !ended->load());
      s->capture.StopStream(started.handle);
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

void senderTask(const SessionPtr& s) {
  while (auto item = s->queues.Take()) {
    std::error_code ec;
    if (const auto* c = std::get_if<ControlFrame>(&*item)) {
      ec = s->ws->WriteFrame(
          c->opcode, {reinterpret_cast<const std::uint8_t*>(c->payload.data()), c->payload.size()});
    } else {
      const auto& p = std::get<mediaPkt>(*item);
      bool preferUDP;
      {
        std::shared_lock lk(s->cfgMu);
        preferUDP = s->cfg.PreferUDP;
      }
      const auto packet = p.payload.Packet();
      if (preferUDP && s->udp && s->udp->SendFrame(packet, p.isAudio, p.isKey)) continue;
      ec = s->ws->WriteBinary(packet);
    }
    if (ec) {
      // A viewer that does not take a frame within the write deadline is gone: closing the
      // connection ends the reader too, and with it every task of the session.
      s->end();
      return;
    }
  }
}

}  // namespace qrc
