// The KVM link's connection: admission, the WebSocket, UDP, and the end of it all. LinkRun
// holds the pieces of one link as members, so that they end in reverse order of their start
// and nothing of the link refers back to what owns it.
#include "kvm/kvm.h"

#include <sys/random.h>

#include <deque>

#include "base/json_write.h"
#include "base/worker.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine_linux.h"
#include "transport/udp_highway.h"
#include "transport/udp_own_socket.h"
#include "transport/udp_sealed_link.h"
#include "transport/ws_proto.h"
#include "transport/ws_sender.h"

namespace qrc {
namespace {

constexpr std::size_t kMotionBoxSize = 64;
constexpr std::size_t kSendBacklog = std::size_t{4} << 20;
constexpr int kOwnSocketBuffer = 256 * 1024;
constexpr std::size_t kOwnSocketDatagram = 64;

using Token = std::array<std::uint8_t, 8>;

// Datagrams from the shared receive thread, handed to the link's own worker: that thread
// never waits for a link. Full, the oldest report goes (the next one carries its motion
// anyway).
struct MotionBox {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<KVMDatagram> q;

  void Put(const KVMDatagram& d) {
    {
      std::lock_guard lk(mu);
      if (q.size() >= kMotionBoxSize) q.pop_front();
      q.push_back(d);
    }
    cv.notify_one();
  }
  // The next datagram, or nothing once the worker is stopped.
  std::optional<KVMDatagram> Take(std::stop_token stop) {
    std::unique_lock lk(mu);
    if (!cv.wait(lk, stop, [&] { return !q.empty(); })) return std::nullopt;
    KVMDatagram d = q.front();
    q.pop_front();
    return d;
  }
};

// A datagram the link takes: motion is applied, a probe or a ping only shows the peer lives.
void applyDatagram(KVMLink& link, const KVMDatagram& d) {
  if (d.kind == 'M') {
    link.OnAccumulatedMotion(d.gen, d.seq, d.x, d.y);
  } else {
    link.NoteHeard();
  }
}

// A sealed link's datagrams: "QVK" 'Z' and the token in the clear, then the sealed layout of
// udp_sealed_link.h around the datagram as it would go unsealed. Only the one thread that
// receives for the link (the shared socket's, or the own socket's) opens and answers.
struct KVMSeal {
  static std::array<std::uint8_t, 12> prefixOf(const Token& t) {
    std::array<std::uint8_t, 12> p{'Q', 'V', 'K', 'Z'};
    std::copy(t.begin(), t.end(), p.begin() + 4);
    return p;
  }
  KVMSeal(const UdpSealKey& key, const Token& t)
      : replies(key, SealDirection::kToViewer, prefixOf(t), 0),
        in(key, SealDirection::kToAgent, prefixOf(t)) {}
  // The datagram inside, or empty when it did not open (counted; logged at most every 5 s).
  std::span<const std::uint8_t> open(std::span<const std::uint8_t> d) {
    const auto inner = in.Open(d);
    if (inner.empty()) {
      if (auto line = in.DueLine(SealedReceiver::Clock::now())) {
        LogLine("[KVM] Sealed UDP datagrams dropped: " + *line);
      }
    }
    return inner;
  }
  SealedSender replies;
  SealedReceiver in;
};

// The datagram a link's receiving thread takes: opened first when the link is sealed.
std::optional<KVMDatagram> takeDatagram(KVMSeal* seal, std::span<const std::uint8_t> d,
                                        const Token& token) {
  if (seal) d = seal->open(d);
  if (d.empty()) return std::nullopt;
  auto k = ParseKVMDatagram(d);
  if (!k || k->token != token) return std::nullopt;
  return k;
}

// The answer to a probe or ping, sealed for a sealed link; empty when sealing failed.
std::span<const std::uint8_t> answerOf(KVMSeal* seal, const KVMDatagram& k,
                                       std::array<std::uint8_t, 12>& reply) {
  reply = kvmDatagramReply(k.kind == '0' ? 'A' : 'P', k.token);
  if (seal) return seal->replies.SealOne(reply);
  return reply;
}

struct RegistryEntry {
  ~RegistryEntry() {
    if (registry && id) registry->Unregister(id);
  }
  PeerSessionRegistry* registry = nullptr;
  std::uint64_t id = 0;
};

// The pieces of a running link, in the order of their start.
class LinkRun {
 public:
  LinkRun(std::unique_ptr<WSConn> conn, std::optional<PeerSessionGrant> grant,
          const KVMDeps& deps, const http::Request& r, std::optional<UdpSealKey> seal)
      : ws_(std::move(conn)), grant_(std::move(grant)) {
    ws_->SetWriteTimeout(deps.writeTimeout);
    sender_ = std::make_shared<WSSender>(ws_, kSendBacklog);
    WSSender::AttachReplies(sender_, *ws_);
    const std::weak_ptr<WSConn> weakWs = ws_;
    const auto closeWs = [weakWs] {
      if (auto ws = weakWs.lock()) ws->Close();
    };
    if (grant_ && deps.registry) {
      entry_.registry = deps.registry;
      entry_.id = deps.registry->Register(r.remoteAddr, 0, closeWs, *grant_);
      if (grant_->exp - UnixNow() <= 0) {
        over_ = true;
        return;
      }
    }
    if (deps.inboundLockForeign) deps.inboundLockForeign();
    inj_ = deps.acquireInjector ? deps.acquireInjector()
                                : std::make_shared<kvmReceiverInput>(KVMEngineFallback{});
    if (::getrandom(token_.data(), token_.size(), 0) != static_cast<ssize_t>(token_.size())) {
      // No randomness, no UDP name: the link runs over the WebSocket alone.
      token_ = {};
    }
    int udpPort = 0;
    if (token_ != Token{}) {
      sharedUDPMux& m = getSharedUDPMux(deps.udpPort);
      if (m.HasSocket() && m.Port() > 0) {
        mux_ = &m;
        udpPort = m.Port();
      } else {
        own_.emplace(kOwnSocketBuffer, kOwnSocketDatagram);
        udpPort = own_->Port();
      }
    }
    KVMLink::Options opts;
    opts.endLink = closeWs;
    if (grant_) opts.expiresAt = grant_->exp;
    const KVMLink::SendFunc send = [sender = sender_](nlohmann::json msg) {
      if (auto text = EncodeJSON(msg)) sender->Text(std::move(*text));
    };
    link_ = std::make_unique<KVMLink>(inj_, grant_, deps, send, opts);
    if (seal && udpPort > 0) seal_ = std::make_shared<KVMSeal>(*seal, token_);
    // Datagrams are taken before the hello names the port: a peer may probe at once.
    startUDP();
    try {
      auto hello = link_->Hello(udpPort, token_);
      // Over TLS only (refused before the upgrade otherwise), and never logged.
      if (seal_) hello["udp_seal"] = seal->Encode();
      send(std::move(hello));
    } catch (...) {
      over_ = true;  // no hello, no link; the destructor stops what started
    }
  }

  ~LinkRun() {
    if (mux_) mux_->UnregisterKVM(token_);
    worker_.Stop();
    if (own_) own_->Stop();  // before the link goes: its reader calls the link
    if (seal_ && seal_->in.Drops().Total()) {
      LogLine("[KVM] Sealed UDP datagrams dropped in all: " + SealDropsText(seal_->in.Drops()));
    }
    if (link_) link_->End();
    own_.reset();
    if (inj_) inj_->Close();
    sender_->Stop();
    ws_->SetControlReplySink(nullptr);
    ws_->Close();
  }

  void Serve() {
    if (over_) return;
    try {
      for (;;) {
        WSConn::Message m;
        if (ws_->ReadMessage(m)) break;
        if (m.opcode == kWSOpText) {
          link_->OnText(m.payload);
        } else if (m.opcode == kWSOpBinary) {
          link_->OnBinary(
              {reinterpret_cast<const std::uint8_t*>(m.payload.data()), m.payload.size()});
        } else if (m.opcode == kWSOpClose) {
          break;
        }
      }
    } catch (...) {
      // A message that fails to apply (out of memory) ends this link, not the process; the
      // destructor stops and joins its threads and releases what the peer holds.
    }
  }

 private:
  void startUDP() {
    if (mux_) {
      // Runs on the shared receive thread: answers and hands over, never waits for the link.
      // The handler holds the seal: it may run once more after the link unregistered.
      mux_->RegisterKVM(token_, [box = box_, token = token_, mux = mux_, seal = seal_](
                                    std::uint8_t, std::span<const std::uint8_t> d,
                                    const sockaddr_in& from) {
        const auto k = takeDatagram(seal.get(), d, token);
        if (!k) return;
        box->Put(*k);
        if (k->kind == 'M') return;
        std::array<std::uint8_t, 12> reply;
        const auto answer = answerOf(seal.get(), *k, reply);
        std::error_code e;
        if (!answer.empty()) mux->WriteToUDP(answer, from, e);
      });
      worker_ = Worker("[KVM/Linux] The motion worker",
                       [box = box_, link = link_.get()](std::stop_token stop) {
                         while (auto d = box->Take(stop)) applyDatagram(*link, *d);
                       });
    } else if (own_ && own_->Port() > 0) {
      own_->Start([this](std::span<const std::uint8_t> d, const sockaddr_in& from) {
        const auto k = takeDatagram(seal_.get(), d, token_);
        if (!k) return;
        applyDatagram(*link_, *k);
        if (k->kind == 'M') return;
        std::array<std::uint8_t, 12> reply;
        const auto answer = answerOf(seal_.get(), *k, reply);
        if (!answer.empty()) own_->SendTo(answer, from);
      });
    }
  }

  const std::shared_ptr<WSConn> ws_;
  const std::optional<PeerSessionGrant> grant_;
  std::shared_ptr<WSSender> sender_;
  RegistryEntry entry_;
  bool over_ = false;  // ended before serving (expired grant, no hello)
  std::shared_ptr<KVMInjector> inj_;
  Token token_{};
  sharedUDPMux* mux_ = nullptr;  // process-wide, lives until exit
  std::optional<OwnUDPSocket> own_;
  std::shared_ptr<KVMSeal> seal_;  // a sealed link's (set before its datagrams are taken)
  std::unique_ptr<KVMLink> link_;
  const std::shared_ptr<MotionBox> box_ = std::make_shared<MotionBox>();
  Worker worker_;
};

}  // namespace

KVMDeps DefaultKVMDeps(int udpPort, std::string version) {
  KVMDeps d;
  d.udpPort = udpPort;
  d.version = std::move(version);
  d.monitors = [] {
    NativeEngine* e = Engine();
    return e ? e->ListMonitors() : std::vector<MonitorInfo>{};
  };
  d.acquireInjector = [] { return std::shared_ptr<KVMInjector>(kvmAcquireReceiverInput()); };
  d.registry = &PeerRegistry();
  return d;
}

void HandleRemoteKVM(http::ResponseWriter& w, http::Request& r,
                     std::optional<PeerSessionGrant> grant, const KVMDeps& deps) {
  if (grant && !grant->can_input) return http::Error(w, "input_permission_required", 403);
  // Sealed motion datagrams, for a peer that asks: their key goes in "kvm_hello", so never
  // over plain TCP, and a link that asked is never left unsealed. Refused before the upgrade,
  // where a peer reads why from the status and body.
  std::optional<UdpSealKey> seal;
  const std::string sealAsked = AsciiLower(TrimSpace(r.QueryValue("seal")));
  if (!sealAsked.empty() && sealAsked != "0" && sealAsked != "false" && sealAsked != "off") {
    if (!r.secure) return http::Error(w, "seal_needs_tls", 400);
    seal = UdpSealKey::Random();
    if (!seal) {
      LogLine("[KVM] No key for sealed UDP (the random source failed); link refused");
      return http::Error(w, "seal_key_unavailable", 503);
    }
  }
  std::error_code ec;
  std::unique_ptr<WSConn> ws = UpgradeWebSocket(w, r, ec);
  if (!ws) return;
  LinkRun run(std::move(ws), std::move(grant), deps, r, std::move(seal));
  run.Serve();
}

}  // namespace qrc
