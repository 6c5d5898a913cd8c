#pragma once

// One session's shared state, seen by its tasks (reader, sender, video, audio) and by the
// capture callbacks, which may run a moment after their stream stopped: everything they
// touch lives in this object, held by shared_ptr, never by a raw pointer.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/input/input_book.h"
#include "session/input_dispatch.h"
#include "session/internal/session.h"
#include "session/media_pump.h"
#include "session/rate_control.h"
#include "session/session.h"
#include "session/session_capture.h"
#include "transport/udp_highway.h"
#include "transport/ws_proto.h"
#include "transport/ws_sender.h"

namespace qrc {

struct Session {
  Session(const SessionDeps& d, std::shared_ptr<WSConn> conn);

  const SessionDeps deps;
  const std::shared_ptr<WSConn> ws;
  std::unique_ptr<SessionCapture> ownCapture;  // when deps bring none
  SessionCapture& capture;
  std::optional<PeerSessionGrant> grant;
  UACBridge* uac = nullptr;

  std::shared_mutex cfgMu;
  StreamConfig cfg;
  std::shared_mutex monMu;
  MonitorInfo active;

  std::stop_source ctx;
  SessionEvents events;
  // The socket's one writer: control lane, video (2) and audio (16) lanes. Set once, before
  // any other thread sees the session (`startSender`).
  std::shared_ptr<WSSender> out;
  // Fed by the sender (the kernel's figures) and the UDP receiver reports; read by the video
  // task, which applies its decisions to the running stream.
  std::mutex rateMu;
  RateController rate;
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  std::atomic<int> bye{0};
  std::atomic<std::uint32_t> videoSeq{0};
  std::uint32_t udpSession = 0;
  std::shared_ptr<UdpHighway> udp;
  bool udpRepair = false;  // the viewer asked for loss repair and receiver reports (set once)
  // A sealed session's key as "hello" carries it (only over TLS; wiped once hello is
  // queued); empty otherwise. Set and wiped by the connection thread before the tasks start.
  std::string udpSealText;
  std::uint64_t peerEntry = 0;
  // Who opened the session (a local token's digest or a ticket's id), set before the tasks
  // start: a "resume" names only a session of the same credential.
  std::string credential;
  // For a viewer that asked (`resume=1`): the token naming this session in "hello", wiped
  // once hello is queued. One "resume" per session is heard.
  std::string resumeToken;
  std::atomic<bool> resumeHeard{false};
  // What the viewer holds pressed on the desktop, in the process's book: released when the
  // read loop ends, however the session ends.
  const std::unique_ptr<InputBook::Source> input =
      ProcessInputBook().Open(sessionInputReleaser(deps.engine));

  void cancel() { ctx.request_stop(); }
  bool ended() const { return ctx.stop_requested(); }
  // Ends the session from any thread: its tasks stop and the reader wakes.
  void end() {
    cancel();
    ws->Close();
  }

  // Makes `out`, whose hooks hold the session weakly.
  static void startSender(const std::shared_ptr<Session>& s);

  // Queues a control message for the sender, the socket's one writer. A message is never
  // dropped: when it cannot be queued the viewer is not keeping up and the session ends.
  void send(const nlohmann::json& msg);
  void sendFrame(int opcode, std::string payload);
  void sendTransport(bool preferUDP);
};

using SessionPtr = std::shared_ptr<Session>;

MonitorInfo pickMonitor(const std::vector<MonitorInfo>& list, std::int64_t index);

// A duration as people read it in the log: 1m0s, 2s, 1.5s, 250ms.
std::string durationText(std::chrono::milliseconds d);

// The session's tasks.
void videoTask(const SessionPtr& s);
void audioTask(const SessionPtr& s);
void readLoop(const SessionPtr& s);

nlohmann::json helloMessage(const Session& s, const std::vector<MonitorInfo>& monitors,
                            const MonitorInfo& active);

}  // namespace qrc
