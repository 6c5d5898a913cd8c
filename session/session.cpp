// The session's handshake and lifetime: upgrade, admission into the peer registry, the UDP
// transport, hello, the tasks, and their end in reverse order of their start.
#include "session/session.h"

#include <algorithm>

#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/worker.h"
#include "admission/credential_slots.h"
#include "peer/peer_registry.h"
#include "session/internal/resume_book.h"
#include "session/session_state.h"

namespace qrc {
namespace {

// A repair viewer reports every 200 ms: a silence this long is an outage of the path.
constexpr auto kReportSilence = std::chrono::milliseconds(700);

std::atomic<int> gLiveSessions{0};
std::mutex gGraceMu;
Worker gGrace;  // the pending privacy grace, if any

// Each piece of a running session undoes itself when it goes; SessionRun declares them in the
// order of their start, so they end in the reverse order.
struct LiveSessionMark {
  explicit LiveSessionMark(SessionPtr session) : s(std::move(session)) {
    ++gLiveSessions;
    cancelCleanupGrace();
  }
  ~LiveSessionMark() {
    if (--gLiveSessions != 0) return;
    if (s->bye.load()) {
      cancelCleanupGrace();
      if (s->deps.engine) s->deps.engine->SetPrivacy(false);
    } else {
      scheduleCleanupGrace(s->deps.privacyGrace, s->deps.engine);
    }
  }
  SessionPtr s;
};

struct HighwayHandle {
  ~HighwayHandle() {
    if (!udp) return;
    udp->Close();
    if (const auto drops = udp->SealDropCounts(); drops && drops->Total()) {
      LogLine("[Session] Sealed UDP datagrams dropped in all: " + SealDropsText(*drops));
    }
  }
  std::shared_ptr<UdpHighway> udp;
};

struct RegistryEntry {
  ~RegistryEntry() {
    if (registry && id) registry->Unregister(id);
  }
  PeerSessionRegistry* registry = nullptr;
  std::uint64_t id = 0;
};

// The video and audio tasks, cancelled and joined together, then the sender, once it has
// written the control frames still queued. A task that throws ends the session.
struct TaskThreads {
  explicit TaskThreads(SessionPtr s) : s_(std::move(s)) {}
  ~TaskThreads() {
    s_->cancel();
    video.Stop();
    audio.Stop();
    s_->out->Stop();
  }
  void Start() {
    video = start(videoTask, "video");
    audio = start(audioTask, "audio");
  }

  Worker video, audio;

 private:
  Worker start(void (*task)(const SessionPtr&), const char* name) {
    return Worker(
        std::string("[Session] The ") + name + " task",
        [s = s_, task](std::stop_token) { task(s); }, [s = s_] { s->end(); });
  }
  SessionPtr s_;
};

struct ConnectionCloser {
  ~ConnectionCloser() { s->ws->Close(); }
  SessionPtr s;
};

class SessionRun {
 public:
  SessionRun(const SessionPtr& s, const http::Request& r) : s_(s), closer_{s}, tasks_(s), live_(s) {
    const SessionDeps& deps = s->deps;
    if (s->grant && deps.registry) {
      peer_.registry = deps.registry;
      peer_.id = deps.registry->Register(
          r.remoteAddr, static_cast<int>(s->active.Index), [s] { s->end(); }, *s->grant);
      if (s->grant->exp - UnixNow() <= 0) {
        expired_ = true;
        s->cancel();
        return;
      }
      // Wakes at the grant's expiry second (system clock) unless the session ends first.
      const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(s->grant->exp));
      expiry_ = Worker("[Session] The expiry timer", [at, s](std::stop_token stop) {
        if (SleepUntil(stop, at)) s->end();
      });
    }
    s->peerEntry = peer_.id;
    s->udpSession = randomUint32();
    std::optional<UdpSealKey> seal;
    if (parseBoolQuery(r, "seal", false)) {
      // The key travels in "hello": never over plain TCP, and no unsealed stand-in.
      if (!s->ws->Secure()) {
        refusal_ = "Sealed UDP (seal=1) needs a TLS session: connect with wss://, or leave seal out";
        LogLine("[Session] Sealed UDP asked for without TLS; session refused");
        return;
      }
      seal = UdpSealKey::Random();
      if (!seal) {
        refusal_ = "Sealed UDP is unavailable: no key could be made; the session ended";
        LogLine("[Session] No key for sealed UDP (the random source failed); session refused");
        return;
      }
      s->udpSealText = seal->Encode();
    }
    std::weak_ptr<Session> weak = s;
    udp_.udp = NewUdpHighway(s->udpSession, deps.udpPort, [weak](bool up) {
      // Called on the highway's own thread: only queue, never wait.
      auto sp = weak.lock();
      if (!sp) return;
      bool prefer;
      {
        std::shared_lock lk(sp->cfgMu);
        prefer = sp->cfg.PreferUDP;
      }
      sp->send({{"type", "transport"}, {"mode", up && prefer ? "udp" : "ws"}});
    }, std::move(seal));
    s->udp = udp_.udp;
    if (parseBoolQuery(r, "resume", false)) {
      // Without a token the session goes on; the viewer just cannot name it later.
      if (auto opened = processResumeBook().Open(s->credential, [weak] {
            if (auto sp = weak.lock()) sp->end();
          })) {
        s->resumeToken = std::move(opened->token);
        resume_ = std::move(opened->entry);
      }
    }
    // Loss repair and receiver reports over UDP, for a viewer that asked for them: each report
    // feeds the rate control (on the highway's receiving thread: a short lock, no wait).
    if (parseBoolQuery(r, "repair", false)) {
      s->udpRepair = true;
      udp_.udp->EnableRepair([weak, last = std::chrono::steady_clock::time_point{}](
                                 const PathReport& report) mutable {
        auto sp = weak.lock();
        if (!sp) return;
        const auto now = std::chrono::steady_clock::now();
        const bool back = last != std::chrono::steady_clock::time_point{} && now - last > kReportSilence;
        last = now;
        if (back) {
          // Reports stopped for a while: the path was out, and is back. What was lost
          // meanwhile says nothing of its rate; the viewer needs a key picture at once.
          sp->events.Raise(SessionEvents::kKeyRequest);
          return;
        }
        PathSample sample;
        sample.at = now;
        sample.deliveredBps = report.deliveredBps;
        sample.rttMs = report.rttMs;
        sample.lossFraction = report.lossFraction;
        sample.delayTrendMs = report.delayTrendMs;
        std::lock_guard lk(sp->rateMu);
        sp->rate.OnSample(sample);
      });
    }
  }

  void Serve(const std::vector<MonitorInfo>& monitors) {
    if (expired_) return;
    if (!refusal_.empty()) {
      // Written by the sender before the connection closes (the control lane is flushed).
      s_->send({{"type", "error"}, {"message", refusal_}});
      return;
    }
    s_->send(helloMessage(*s_, monitors, s_->active));
    // The key's text served its one use; the seal itself lives in the UDP transport.
    std::fill(s_->udpSealText.begin(), s_->udpSealText.end(), '\0');
    s_->udpSealText.clear();
    std::fill(s_->resumeToken.begin(), s_->resumeToken.end(), '\0');
    s_->resumeToken.clear();
    tasks_.Start();
    try {
      readLoop(s_);
    } catch (const std::exception& e) {
      LogLine(std::string("[Session] The reader failed: ") + e.what());
    }
  }

 private:
  SessionPtr s_;
  ConnectionCloser closer_;  // ends last, after every task
  TaskThreads tasks_;
  RegistryEntry peer_;
  Worker expiry_;
  HighwayHandle udp_;
  ResumeBook::Entry resume_;
  LiveSessionMark live_;  // ends first, as the viewer is gone
  bool expired_ = false;
  std::string refusal_;  // why the session is refused before it starts
};

}  // namespace

Session::Session(const SessionDeps& d, std::shared_ptr<WSConn> conn)
    : deps(d),
      ws(std::move(conn)),
      ownCapture(d.capture ? nullptr : engineCapture(d.engine)),
      capture(d.capture ? *d.capture : *ownCapture) {
  onCancel.emplace(ctx.get_token(), [this] {
    events.Raise(SessionEvents::kEnded);
    if (out) out->Halt();
  });
}

void Session::send(const nlohmann::json& msg) {
  if (auto text = EncodeJSON(msg)) sendFrame(kWSOpText, std::move(*text));
}

void Session::sendFrame(int opcode, std::string payload) {
  if (!out->Send(opcode, std::move(payload))) end();
}

void Session::sendTransport(bool preferUDP) {
  send({{"type", "transport"}, {"mode", preferUDP && udp && udp->IsActive() ? "udp" : "ws"}});
}

MonitorInfo pickMonitor(const std::vector<MonitorInfo>& list, std::int64_t index) {
  const auto last = static_cast<std::int64_t>(list.size()) - 1;
  return list[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, last))];
}

std::string durationText(std::chrono::milliseconds d) {
  return DurationText(d, DurationStyle::kHoursMinutesSeconds);
}

int LiveSessionCount() {
  return gLiveSessions.load();
}

void cancelCleanupGrace() {
  Worker pending;
  {
    std::lock_guard lk(gGraceMu);
    pending = std::move(gGrace);
  }
  // Stopped and joined here, outside the lock.
}

void scheduleCleanupGrace(std::chrono::milliseconds delay, NativeEngine* engine) {
  Worker replaced;  // a newer schedule replaces the pending one; it ends outside the lock
  std::lock_guard lk(gGraceMu);
  replaced = std::move(gGrace);
  gGrace = Worker("[Session] The privacy grace", [delay, engine](std::stop_token stop) {
    if (!SleepFor(stop, delay)) return;
    if (LiveSessionCount() > 0 || !engine) return;
    engine->SetPrivacy(false);
  });
}

void HandleRemoteWS(http::ResponseWriter& w, http::Request& r, UACBridge* uac,
                    std::optional<PeerSessionGrant> grant, const SessionDeps& deps) {
  std::error_code ec;
  auto ws = UpgradeWebSocket(w, r, ec);
  if (!ws) return;
  ws->SetWriteTimeout(deps.writeTimeout);
  ws->SetReadIdleTimeout(deps.readIdle);
  auto s = std::make_shared<Session>(deps, std::move(ws));
  Session::startSender(s);
  // The reader's pong and close answers go out through the one writer too.
  s->ws->SetControlReplySink([weak = std::weak_ptr<Session>(s)](int opcode, std::string payload) {
    if (auto sp = weak.lock()) sp->sendFrame(opcode, std::move(payload));
  });
  s->credential = CredentialOf(r, grant);
  s->grant = std::move(grant);
  s->uac = s->grant && !s->grant->can_uac ? nullptr : uac;
  s->cfg = streamConfigFromQuery(r);
  const auto monitors = s->capture.Monitors();
  s->active = pickMonitor(monitors, s->cfg.Monitor);

  SessionRun run(s, r);
  run.Serve(monitors);
}

}  // namespace qrc
