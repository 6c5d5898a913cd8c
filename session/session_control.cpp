// The session's control plane: the hello message and the viewer's messages (control and
// input), read by the connection thread.
#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "peer/peer_registry.h"
#include "engine/input/secure_attention.h"
#include "session/input_dispatch.h"
#include "session/internal/resume_book.h"
#include "session/session_state.h"
#include "vdd/vdd_linux.h"

namespace qrc {
namespace {

bool isSameAccountOrLocal(const Session& s) {
  return !s.grant || s.grant->mode == "same_account";
}

MonitorInfo activeMonitor(Session& s) {
  std::shared_lock lk(s.monMu);
  return s.active;
}

void handleConfig(const SessionPtr& s, const nlohmann::json& msg) {
  ConfigChange change;
  {
    std::unique_lock lk(s->cfgMu);
    change = applyConfigMessage(s->cfg, msg);
    if (change.monitorChanged && s->peerEntry && s->deps.registry) {
      s->deps.registry->UpdateMonitor(s->peerEntry, static_cast<int>(s->cfg.Monitor));
    }
    // Queued under the lock, so that "transport" answers keep the order of the changes.
    if (change.udp) s->sendTransport(*change.udp);
  }
  if (change.videoRestart) s->events.Raise(SessionEvents::kRestart);
  if (change.audioRestart) s->events.Raise(SessionEvents::kAudioRestart);
}

// A viewer that lost its path came back on this connection: its old session ends now.
void handleResume(const SessionPtr& s, const nlohmann::json& msg) {
  if (s->resumeHeard.exchange(true)) return;
  const auto token = msg.find("token");
  if (token == msg.end() || !token->is_string()) return;
  if (processResumeBook().End(s->credential, token->get_ref<const std::string&>())) {
    LogLine("[Session] The viewer resumed on a new connection; its old session ended");
  } else {
    LogLine("[Session] A resume named no session of this viewer's; nothing ended");
  }
}

void handleInput(const SessionPtr& s, const std::string& type, const nlohmann::json& msg) {
  if (s->grant && !s->grant->can_input) return;
  if (s->grant && !s->grant->can_uac && type == "key_combo") {
    auto keys = msg.find("keys");
    if (keys != msg.end() && keys->is_string()) {
      // Whole, and with the keys other sources hold (a KVM link holding Control and Alt).
      const std::string& combo = keys->get_ref<const std::string&>();
      std::vector<std::string> parts;
      for (auto p : SplitKeyCombo(combo)) parts.emplace_back(p);
      if (ComboIsSecureAttention(combo) || ProcessInputBook().WouldBeSecureAttention(parts)) return;
    }
  }
  // A press is booked before it is injected, a release forgotten after.
  const auto change = buttonChangeOf(msg);
  if (change && change->down && s->input->PressButton(change->button) != InputBook::Verdict::kInject) {
    return;
  }
  if (type == "pen_event") {
    dispatchPenInput(s->deps.engine, msg, activeMonitor(*s));
  } else {
    const MonitorInfo mon = activeMonitor(*s);
    if (!(s->uac && s->uac->Send(msg, mon))) dispatchNativeInput(s->deps.engine, msg, mon);
  }
  if (change && !change->down) s->input->ButtonReleased(change->button);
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
    const auto monitors = s->capture.Monitors();
    s->send({{"type", "monitors"},
             {"monitors", ToJSON(monitors)},
             {"active_monitor", activeMonitor(*s).Index}});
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
    handleConfig(s, msg);
  } else if (type == "resume") {
    handleResume(s, msg);
  } else if (type == "pen_event" || type.starts_with("mouse_") || type.starts_with("key_")) {
    handleInput(s, type, msg);
  }
}

// Control and input messages are small (the largest is typed text); a parsed JSON value takes
// tens of times its text, so a longer message is dropped unread rather than parsed.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

}  // namespace

void readLoop(const SessionPtr& s) {
  // Input comes only from here: its end is the end of the viewer's input.
  struct ReleaseHeld {
    ~ReleaseHeld() { s.input->End(); }
    Session& s;
  } releaseHeld{*s};
  WSConn::Message m;
  while (!s->ended()) {
    if (const auto ec = s->ws->ReadMessage(m)) {
      if (ec == WSErrc::kReadTimeout) {
        LogLine("[Session] Viewer silent for " + durationText(s->deps.readIdle) +
                "; session ended");
      }
      return;
    }
    if (m.opcode != kWSOpText || m.payload.empty() || m.payload.size() > kMaxMessageBytes) continue;
    auto msg = ParseJSON(m.payload);
    if (!msg || !msg->is_object()) continue;
    auto type = msg->find("type");
    if (type != msg->end() && type->is_string() && type->get_ref<const std::string&>() == "bye") {
      s->bye.store(1);
      s->cancel();
      return;
    }
    try {
      handleMessage(s, *msg);
    } catch (const std::exception& e) {
      // One message that cannot be carried out is dropped; the session goes on.
      LogLine(std::string("[Session] Message dropped: ") + e.what());
    }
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
  // Only for a viewer that asked: everyone else's hello stays as it was.
  if (s.udpRepair) hello["udp_repair"] = kRepairVersion;
  // Only over TLS (the session refuses `seal=1` otherwise), and never logged.
  if (!s.udpSealText.empty()) hello["udp_seal"] = s.udpSealText;
  // Only for a viewer that asked, and never logged.
  if (!s.resumeToken.empty()) hello["resume_token"] = s.resumeToken;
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

}  // namespace qrc
