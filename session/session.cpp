#include "session/session.h"

#include <openssl/rand.h>

#include <cmath>
#include <condition_variable>
#include <shared_mutex>
#include <thread>

#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/capture_video.h"
#include "peer/peer_registry.h"
#include "session/input_dispatch.h"
#include "session/media_pump.h"
#include "session/udp_highway.h"
#include "session/ws_proto.h"
#include "vdd/vdd_linux.h"

namespace qrc {
namespace {

std::atomic<int> gLiveSessions{0};
std::mutex gGraceMu;
std::uint64_t gGraceGeneration = 0;

// A duration as people read it in the log: 1m0s, 2s, 1.5s, 250ms.
std::string durationText(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    std::string f = std::to_string(frac + 1000).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

std::vector<MonitorInfo> listMonitors(NativeEngine* engine) {
  return engine ? engine->ListMonitors() : listMonitorsFromTools();
}

MonitorInfo pickMonitor(const std::vector<MonitorInfo>& list, std::int64_t index) {
  const auto last = static_cast<std::int64_t>(list.size()) - 1;
  return list[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, last))];
}

// Everything one session shares between its tasks. Capture callbacks hold it too, so it lives
// until the last of them has let go.
struct Session {
  explicit Session(const SessionDeps& d) : deps(d) {
    onCancel.emplace(ctx.get_token(), [this] {
      events.Raise(SessionEvents::kEnded);
      queues.Stop();
    });
  }

  const SessionDeps deps;
  std::unique_ptr<WSConn> ws;
  std::optional<PeerSessionGrant> grant;
  UACBridge* uac = nullptr;

  std::shared_mutex cfgMu;
  StreamConfig cfg;
  std::shared_mutex monMu;
  MonitorInfo active;

  std::stop_source ctx;
  SessionEvents events;
  MediaQueues queues;
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  std::atomic<int> bye{0};
  std::atomic<std::uint32_t> videoSeq{0};
  std::uint32_t udpSession = 0;
  std::shared_ptr<UdpHighway> udp;
  std::uint64_t peerEntry = 0;

  void cancel() { ctx.request_stop(); }
  bool ended() const { return ctx.stop_requested(); }

  // A control message: one text frame; a failed write ends the session's media.
  void send(const nlohmann::json& msg) {
    auto text = EncodeJSON(msg);
    if (!text) return;
    if (ws->WriteText(*text)) cancel();
  }

  void sendTransport(bool preferUDP) {
    send({{"type", "transport"}, {"mode", preferUDP && udp && udp->IsActive() ? "udp" : "ws"}});
  }
};

using SessionPtr = std::shared_ptr<Session>;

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

// ---- media pump ----

void videoTask(const SessionPtr& s) {
  NativeEngine* engine = s->deps.engine;
  while (!s->ended()) {
    StreamConfig cfg;
    {
      std::shared_lock lk(s->cfgMu);
      cfg = s->cfg;
    }
    const auto monitors = listMonitors(engine);
    const MonitorInfo mon = pickMonitor(monitors, cfg.Monitor);
    {
      std::unique_lock lk(s->monMu);
      s->active = mon;
    }
    auto sink = std::make_shared<VideoSink>(
        s->queues, s->videoSeq,
        VideoSink::Hooks{[s, cfg, mon, monitors](bool hevc, std::uint32_t w, std::uint32_t h,
                                                 std::string_view capture) {
                           sendStreamInfo(s, cfg, mon, monitors, hevc, w, h, capture);
                         },
                         [s] { s->events.Raise(SessionEvents::kKeyRequest); }});

    if (engine && engine->Loaded()) {
      const auto started = engine->StartVideo(
          mon.Index, cfg.FPS, cfg.Bitrate, cfg.Codec == "hevc", cfg.MaxW, cfg.MaxH, cfg.Chroma444,
          [sink, s](MediaBuffer unit, std::uint8_t flags, std::uint32_t w, std::uint32_t h,
                    std::uint64_t) {
            sink->OnFrame(std::move(unit), flags & 1, flags & 2, w, h, kEngineLabel);
          });
      if (started.error || started.handle == 0) {
        LogLine("[Session] Native capture unavailable (" +
                started.error.value_or("no stream handle") + "), using the replacement capture");
      } else {
        LogLine("[Session] Native capture started (" + cfg.Codec + " @" + std::to_string(cfg.FPS) +
                "fps " + std::to_string(cfg.Bitrate) + "Mbps)");
        bool replace = false, watching = true;
        const auto deadline = std::chrono::steady_clock::now() + s->deps.watchdog;
        for (;;) {
          const auto ev =
              s->events.WaitFor(SessionEvents::kRestart | SessionEvents::kKeyRequest,
                                watching ? deadline : std::chrono::steady_clock::time_point::max());
          if (ev == SessionEvents::kNone) {  // the watchdog, once per attempt
            watching = false;
            if (!sink->InfoSent()) {
              LogLine("[Session] Native engine produced no frame in " +
                      durationText(s->deps.watchdog) + " -> switching to " +
                      std::string(kReplacementLabel));
              replace = true;
              break;
            }
            continue;
          }
          if (ev == SessionEvents::kKeyRequest) {
            engine->RequestIDR(started.handle);
            continue;
          }
          break;  // restart or the end of the session
        }
        engine->StopVideo(started.handle);
        if (!replace || s->ended()) continue;
      }
    }

    // The replacement capture: the X11 grab run directly, in a child of the session context.
    std::stop_source child;
    std::stop_callback followSession(s->ctx.get_token(), [&child] { child.request_stop(); });
    CaptureRecord rec{mon, cfg};
    CaptureError result;
    s->events.Clear(SessionEvents::kFallbackDone);
    std::thread runner([&, token = child.get_token()] {
      result = runFFmpegFallback(
          token,
          [sink](MediaBuffer unit, bool key, bool hevc, std::uint32_t w, std::uint32_t h) {
            sink->OnFrame(std::move(unit), key, hevc, w, h, kReplacementLabel);
          },
          rec);
      s->events.Raise(SessionEvents::kFallbackDone);
    });
    const auto ev = s->events.Wait(SessionEvents::kFallbackDone | SessionEvents::kRestart);
    child.request_stop();
    runner.join();
    s->events.Clear(SessionEvents::kFallbackDone);
    if (ev == SessionEvents::kFallbackDone && result && !s->ended()) {
      LogLine("[Session] Video fallback error: " + *result);
      s->send({{"type", "error"}, {"message", "Đang thử khởi tạo lại luồng màn hình..."}});
      const auto pause = s->events.WaitFor(
          SessionEvents::kRestart, std::chrono::steady_clock::now() + s->deps.fallbackRetry);
      if (pause == SessionEvents::kEnded) return;
    }
  }
}

void audioTask(const SessionPtr& s) {
  NativeEngine* engine = s->deps.engine;
  const AudioCallbackFunc sink = [s](MediaBuffer pcm, std::uint8_t channels, std::uint32_t rate) {
    bool wanted;
    {
      std::shared_lock lk(s->cfgMu);
      wanted = s->cfg.Audio;
    }
    if (!wanted || pcm.PayloadSize() == 0) return;
    writeAudioHeader(pcm, channels, rate, unixMillis());
    mediaPkt p{std::move(pcm), true, false};
    s->queues.TryPutAudio(p);  // a full queue drops the chunk
  };
  while (!s->ended()) {
    std::int64_t rate;
    {
      std::shared_lock lk(s->cfgMu);
      rate = s->cfg.AudioSR;
    }
    const auto started = engine ? engine->StartAudio(rate, sink) : NativeEngine::StartResult{};
    if (started.handle != 0) {
      const auto ev = s->events.Wait(SessionEvents::kAudioRestart);
      engine->StopVideo(started.handle);  // the same operation stops audio handles
      if (ev == SessionEvents::kEnded) return;
      continue;
    }
    const auto ev = s->events.WaitFor(SessionEvents::kAudioRestart,
                                      std::chrono::steady_clock::now() + s->deps.audioRetry);
    if (ev == SessionEvents::kEnded) return;
  }
}

void senderTask(const SessionPtr& s) {
  while (auto p = s->queues.Take()) {
    bool preferUDP;
    {
      std::shared_lock lk(s->cfgMu);
      preferUDP = s->cfg.PreferUDP;
    }
    const auto packet = p->payload.Packet();
    if (preferUDP && s->udp && s->udp->SendFrame(packet, p->isAudio, p->isKey)) continue;
    if (s->ws->WriteBinary(packet)) {
      s->cancel();
      return;
    }
  }
}

// ---- control messages ----

bool isSameAccountOrLocal(const Session& s) {
  return !s.grant || s.grant->mode == "same_account";
}

void handleMessage(const SessionPtr& s, const nlohmann::json& msg) {
  auto typeIt = msg.find("type");
  if (typeIt == msg.end() || !typeIt->is_string()) return;
  const std::string& type = typeIt->get_ref<const std::string&>();
  NativeEngine* engine = s->deps.engine;
  if (type == "ping") {
    auto t = msg.find("t");
    s->send({{"type", "pong"}, {"t", t == msg.end() ? nlohmann::json() : *t}});
  } else if (type == "idr") {
    s->events.Raise(SessionEvents::kKeyRequest);
  } else if (type == "list_monitors") {
    const auto monitors = listMonitors(engine);
    std::int64_t active;
    {
      std::shared_lock lk(s->monMu);
      active = s->active.Index;
    }
    s->send({{"type", "monitors"}, {"monitors", ToJSON(monitors)}, {"active_monitor", active}});
  } else if (type == "privacy") {
    if (!engine) return;
    if (isSameAccountOrLocal(*s)) {
      auto e = msg.find("enabled");
      engine->SetPrivacy(e != msg.end() && e->is_boolean() && e->get<bool>());
      s->send({{"type", "privacy_state"}, {"enabled", engine->GetPrivacy()}});
    } else {
      s->send({{"type", "privacy_state"}, {"enabled", engine->GetPrivacy()}, {"denied", true}});
    }
  } else if (type == "config") {
    ConfigChange change;
    {
      std::unique_lock lk(s->cfgMu);
      change = applyConfigMessage(s->cfg, msg);
      if (change.monitorChanged && s->peerEntry && s->deps.registry) {
        s->deps.registry->UpdateMonitor(s->peerEntry, static_cast<int>(s->cfg.Monitor));
      }
      if (change.udp) s->sendTransport(*change.udp);  // still under the lock, as answers go
    }
    if (change.videoRestart) s->events.Raise(SessionEvents::kRestart);
    if (change.audioRestart) s->events.Raise(SessionEvents::kAudioRestart);
  } else if (type == "pen_event") {
    if (s->grant && !s->grant->can_input) return;
    MonitorInfo mon;
    {
      std::shared_lock lk(s->monMu);
      mon = s->active;
    }
    dispatchPenInput(engine, msg, mon);
  } else if (type.starts_with("mouse_") || type.starts_with("key_")) {
    if (s->grant && !s->grant->can_input) return;
    if (s->grant && !s->grant->can_uac && type == "key_combo") {
      auto keys = msg.find("keys");
      if (keys != msg.end() && keys->is_string() &&
          comboIsSecureAttention(keys->get_ref<const std::string&>())) {
        return;
      }
    }
    MonitorInfo mon;
    {
      std::shared_lock lk(s->monMu);
      mon = s->active;
    }
    if (s->uac && s->uac->Send(msg, mon)) return;
    dispatchNativeInput(engine, msg, mon);
  }
}

void readLoop(const SessionPtr& s) {
  WSConn::Message m;
  while (!s->ended()) {
    if (s->ws->ReadMessage(m)) return;
    if (m.opcode != kWSOpText || m.payload.empty()) continue;
    auto msg = ParseJSON(m.payload);
    if (!msg || !msg->is_object()) continue;
    auto type = msg->find("type");
    if (type != msg->end() && type->is_string() && type->get_ref<const std::string&>() == "bye") {
      s->bye.store(1);
      s->cancel();
      return;
    }
    handleMessage(s, *msg);
  }
}

nlohmann::json helloMessage(const Session& s, const std::vector<MonitorInfo>& monitors,
                            const MonitorInfo& active) {
  nlohmann::json hello = {
      {"type", "hello"},
      {"engine", kEngineLabel},
      {"monitors", ToJSON(monitors)},
      {"active_monitor", active.Index},
      {"width", active.Width},
      {"height", active.Height},
      {"hz", active.Hz},
      {"fps", s.cfg.FPS},
      {"bitrate", s.cfg.Bitrate},
      {"codec", s.cfg.Codec},
      {"chroma444", s.cfg.Chroma444},
      {"audio_sr", s.cfg.AudioSR},
      {"privacy", s.deps.engine ? s.deps.engine->GetPrivacy() : false},
      {"lan_ip", getLanIPv4()},
      {"udp_port", s.udp ? s.udp->Port() : 0},
      {"udp_session", s.udpSession},
      {"vdd", ToJSON(DetectVirtualDisplayDriver(static_cast<int>(monitors.size())))}};
  if (s.grant) {
    hello["peer_mode"] = s.grant->mode;
    hello["peer_perms"] = s.grant->perms;
    hello["peer_uac"] = s.grant->can_uac;
    hello["peer_jti"] = s.grant->jti;
    hello["peer_can_input"] = s.grant->can_input;
    hello["peer_can_extend"] = s.grant->can_extend;
  }
  return hello;
}

// Wakes at the grant's expiry second (system clock) unless the session ends first.
class ExpiryTimer {
 public:
  ExpiryTimer(std::int64_t expUnix, std::function<void()> fire)
      : thread_([expUnix, fire = std::move(fire), this] {
          const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(expUnix));
          std::unique_lock lk(mu_);
          if (!cv_.wait_until(lk, at, [this] { return stopped_; })) {
            lk.unlock();
            fire();
          }
        }) {}
  ~ExpiryTimer() { Stop(); }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

// ---- query and config ----

std::int64_t parseIntQuery(const http::Request& r, std::string_view name, std::int64_t def,
                           std::int64_t lo, std::int64_t hi) {
  const std::string raw = r.QueryValue(name);
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return def;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return def;
  std::int64_t n = 0;
  for (char c : v) {
    if (n > (INT64_MAX - (c - '0')) / 10) return def;  // does not fit: unparsable
    n = n * 10 + (c - '0');
  }
  return std::clamp(neg ? -n : n, lo, hi);
}

bool parseBoolQuery(const http::Request& r, std::string_view name, bool def) {
  const std::string raw = r.QueryValue(name);
  const std::string v = AsciiLower(TrimSpace(raw));
  if (v.empty()) return def;
  return !(v == "0" || v == "false" || v == "off");
}

StreamConfig streamConfigFromQuery(const http::Request& r) {
  StreamConfig c;
  const std::string codec = AsciiLower(TrimSpace(r.QueryValue("codec")));
  c.Codec = codec == "hevc" || codec == "h264" ? codec : "hevc";
  c.AudioSR = parseIntQuery(r, "audio_sr", 24000, 6000, 48000);
  if (c.AudioSR != 6000 && c.AudioSR != 12000 && c.AudioSR != 24000 && c.AudioSR != 48000) {
    c.AudioSR = 24000;
  }
  const bool extend = parseBoolQuery(r, "extend", false);
  c.FPS = parseIntQuery(r, "fps", 60, 15, 240);
  c.Bitrate = parseIntQuery(r, "bitrate", 15, 2, 80);
  c.Monitor = parseIntQuery(r, "monitor", 0, 0, 15);
  c.MaxW = parseIntQuery(r, "max_w", 0, 0, 4096);
  c.MaxH = parseIntQuery(r, "max_h", 0, 0, 4096);
  c.Audio = parseBoolQuery(r, "audio", !extend);
  c.PreferUDP = parseBoolQuery(r, "udp", false);
  c.Chroma444 = parseBoolQuery(r, "chroma444", false);
  return c;
}

ConfigChange applyConfigMessage(StreamConfig& cfg, const nlohmann::json& msg) {
  ConfigChange ch;
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_number()) return std::nullopt;
    return asInt(*it);
  };
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto set = [&](std::int64_t& field, std::int64_t v) {
    if (field == v) return false;
    field = v;
    ch.videoRestart = true;
    return true;
  };
  if (auto v = number("fps")) set(cfg.FPS, std::max<std::int64_t>(*v, 15));
  if (auto v = number("bitrate")) set(cfg.Bitrate, std::max<std::int64_t>(*v, 2));
  if (auto v = number("monitor"))
    ch.monitorChanged = set(cfg.Monitor, std::clamp<std::int64_t>(*v, 0, 15));
  if (auto v = number("max_w")) set(cfg.MaxW, std::clamp<std::int64_t>(*v, 0, 4096));
  if (auto v = number("max_h")) set(cfg.MaxH, std::clamp<std::int64_t>(*v, 0, 4096));
  if (auto v = boolean("chroma444"); v && *v != cfg.Chroma444) {
    cfg.Chroma444 = *v;
    ch.videoRestart = true;
  }
  if (auto it = msg.find("codec"); it != msg.end() && it->is_string()) {
    const std::string codec = AsciiLower(it->get_ref<const std::string&>());
    if ((codec == "hevc" || codec == "h264") && codec != cfg.Codec) {
      cfg.Codec = codec;
      ch.videoRestart = true;
    }
  }
  if (auto v = boolean("audio")) cfg.Audio = *v;
  if (auto v = number("audio_sr");
      v && (*v == 6000 || *v == 12000 || *v == 24000 || *v == 48000) && *v != cfg.AudioSR) {
    cfg.AudioSR = *v;
    ch.audioRestart = true;
  }
  if (auto v = boolean("udp")) {
    cfg.PreferUDP = *v;
    ch.udp = *v;
  }
  return ch;
}

std::uint32_t randomUint32() {
  unsigned char b[4] = {};
  RAND_bytes(b, sizeof b);
  const std::uint32_t v =
      (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]) &
      0x7FFFFFFF;
  return v == 0 ? 1 : v;
}

int LiveSessionCount() {
  return gLiveSessions.load();
}

void cancelCleanupGrace() {
  std::lock_guard lk(gGraceMu);
  ++gGraceGeneration;
}

void scheduleCleanupGrace(std::chrono::milliseconds delay, NativeEngine* engine) {
  std::uint64_t generation;
  {
    std::lock_guard lk(gGraceMu);
    generation = ++gGraceGeneration;
  }
  // A newer schedule or a cancel bumps the generation, which is the timer's "stop".
  std::thread([generation, delay, engine] {
    std::this_thread::sleep_for(delay);
    {
      std::lock_guard lk(gGraceMu);
      if (generation != gGraceGeneration) return;
    }
    if (LiveSessionCount() > 0 || !engine) return;
    engine->SetPrivacy(false);
  }).detach();
}

// ---- the session ----

void handleRemoteWS(http::ResponseWriter& w, http::Request& r, UACBridge* uac,
                    std::optional<PeerSessionGrant> grant, const SessionDeps& deps) {
  std::error_code ec;
  auto ws = UpgradeWebSocket(w, r, ec);
  if (!ws) return;
  ++gLiveSessions;
  cancelCleanupGrace();

  auto s = std::make_shared<Session>(deps);
  s->ws = std::move(ws);
  s->grant = std::move(grant);
  s->cfg = streamConfigFromQuery(r);
  const auto monitors = listMonitors(deps.engine);
  s->active = pickMonitor(monitors, s->cfg.Monitor);

  std::optional<ExpiryTimer> expiry;
  bool expired = false;
  if (s->grant && deps.registry) {
    s->peerEntry = deps.registry->Register(
        r.remoteAddr, static_cast<int>(s->active.Index),
        [s] {
          s->cancel();
          s->ws->Close();
        },
        *s->grant);
    if (s->grant->exp - UnixNow() <= 0) {
      expired = true;
      s->cancel();
    } else {
      expiry.emplace(s->grant->exp, [s] {
        s->cancel();
        s->ws->Close();
      });
    }
  }
  s->uac = s->grant && !s->grant->can_uac ? nullptr : uac;

  std::thread sender, video, audio;
  if (!expired) {
    s->udpSession = randomUint32();
    std::weak_ptr<Session> weak = s;
    s->udp = NewUdpHighway(s->udpSession, [weak](bool up) {
      auto sp = weak.lock();
      if (!sp) return;
      bool prefer;
      {
        std::shared_lock lk(sp->cfgMu);
        prefer = sp->cfg.PreferUDP;
      }
      sp->send({{"type", "transport"}, {"mode", up && prefer ? "udp" : "ws"}});
    });
    sender = std::thread(senderTask, s);
    s->send(helloMessage(*s, monitors, s->active));
    video = std::thread(videoTask, s);
    audio = std::thread(audioTask, s);
    readLoop(s);
  }

  // The end, however it came.
  if (--gLiveSessions == 0) {
    if (s->bye.load()) {
      cancelCleanupGrace();
      if (deps.engine) deps.engine->SetPrivacy(false);
    } else {
      scheduleCleanupGrace(deps.privacyGrace, deps.engine);
    }
  }
  if (s->udp) s->udp->Close();
  if (expiry) expiry->Stop();
  if (s->peerEntry && deps.registry) deps.registry->Unregister(s->peerEntry);
  s->cancel();
  for (auto* t : {&sender, &video, &audio}) {
    if (t->joinable()) t->join();
  }
  s->ws->Close();
}

}  // namespace qrc
