// The KVM link: a peer's pointer and keyboard cross a screen edge onto this machine and are
// injected here until the pointer is pushed back out by the edge it came in by.
#include "kvm/kvm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

#include "base/json_fields.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "engine/engine_linux.h"
#include "session/input_dispatch.h"
#include "transport/udp_highway.h"
#include "transport/ws_proto.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kClipboardInLimit = 262144;  // longest clipboard a peer may hand over
constexpr auto kRefreshEvery = 450ms;
constexpr auto kLeaveGuard = 240ms;  // no push-out this soon after a crossing
constexpr std::int64_t kLeavePush = 8;
constexpr std::int64_t kMaxStep = 1 << 20;  // a motion step beyond this is nonsense
constexpr std::size_t kMaxHeldKeys = 256;
constexpr std::size_t kMaxKeyName = 64;
constexpr std::size_t kMotionBoxSize = 64;
constexpr std::size_t kSendBacklog = std::size_t{4} << 20;
constexpr int kOwnSocketBuffer = 256 * 1024;

std::int64_t clampStep(std::int64_t v) {
  return std::clamp(v, -kMaxStep, kMaxStep);
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint16_t{p[0]} << 8 | p[1]);
}

std::string hexToken(const std::array<std::uint8_t, 8>& t) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : t) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// A kvm message decoded as one record: a member of the wrong type spoils the whole message.
struct KVMPacket {
  std::string type, edge, clipboard, button, key;
  double pos = 0;
  std::int64_t gen = 0, dx = 0, dy = 0, vk = 0, evdev = 0;
  bool down = false;
  nlohmann::json t;
};

std::optional<KVMPacket> decodePacket(const nlohmann::json& m) {
  if (!m.is_object()) return std::nullopt;
  KVMPacket p;
  namespace jf = jsonf;
  if (!jf::String(m, "type", p.type) || !jf::String(m, "edge", p.edge) ||
      !jf::Number(m, "pos", p.pos) || !jf::Int(m, "gen", p.gen) ||
      !jf::String(m, "clipboard", p.clipboard) || !jf::Int(m, "dx", p.dx) ||
      !jf::Int(m, "dy", p.dy) || !jf::String(m, "button", p.button) ||
      !jf::Bool(m, "down", p.down) || !jf::Int(m, "vk", p.vk) || !jf::Int(m, "evdev", p.evdev) ||
      !jf::String(m, "key", p.key)) {
    return std::nullopt;
  }
  if (p.gen < 0 || p.gen > 0xFFFFFFFFLL) return std::nullopt;
  if (auto it = m.find("t"); it != m.end()) p.t = *it;
  return p;
}

// Messages for the peer, written by one thread of their own: nobody else waits on the socket.
class LinkSender {
 public:
  explicit LinkSender(std::shared_ptr<WSConn> ws) : ws_(std::move(ws)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LinkSender() { Stop(); }

  void Text(std::string text) { push(1, std::move(text)); }
  void Control(int opcode, std::string payload) { push(opcode, std::move(payload)); }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void push(int opcode, std::string payload) {
    bool overflow = false;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      if (bytes_ + payload.size() > kSendBacklog) {
        overflow = true;
      } else {
        bytes_ += payload.size();
        q_.emplace_back(opcode, std::move(payload));
      }
    }
    // A peer that reads nothing while this much waits is gone.
    if (overflow) ws_->Close();
    cv_.notify_one();
  }

  void run() {
    try {
      for (;;) {
        std::pair<int, std::string> item;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
          if (q_.empty()) return;
          item = std::move(q_.front());
          q_.pop_front();
          bytes_ -= item.second.size();
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(item.second.data());
        if (ws_->WriteFrame(item.first, {data, item.second.size()})) return;
      }
    } catch (...) {
      ws_->Close();
    }
  }

  std::shared_ptr<WSConn> ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> q_;
  std::size_t bytes_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Motion datagrams from the shared receive thread, handed to the link's own worker: that
// thread never waits for a link. Full, the oldest report goes (the next one carries its
// motion anyway).
struct MotionBox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<KVMDatagram> q;
  bool closed = false;

  void Put(const KVMDatagram& d) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      if (q.size() >= kMotionBoxSize) q.pop_front();
      q.push_back(d);
    }
    cv.notify_one();
  }
  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

UniqueFd openOwnUDPSocket(int& port) {
  port = 0;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  int size = kOwnSocketBuffer;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return UniqueFd();
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// ---- pure parts ----

kvmBounds computeKVMVirtualBounds(const std::vector<MonitorInfo>& monitors) {
  if (monitors.empty()) return {0, 0, 1920, 1080};
  kvmBounds b{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  for (const auto& m : monitors) {
    const bool logical = m.LogicalWidth > 0 && m.LogicalHeight > 0;
    const std::int64_t w = logical ? m.LogicalWidth : m.Width;
    const std::int64_t h = logical ? m.LogicalHeight : m.Height;
    b.MinX = std::min(b.MinX, m.Left);
    b.MinY = std::min(b.MinY, m.Top);
    b.MaxX = std::max(b.MaxX, m.Left + w);
    b.MaxY = std::max(b.MaxY, m.Top + h);
  }
  if (b.MaxX <= b.MinX) b.MaxX = b.MinX + 1920;
  if (b.MaxY <= b.MinY) b.MaxY = b.MinY + 1080;
  return b;
}

KVMEntry kvmEntryPoint(std::string_view edge, double pos, const kvmBounds& b) {
  KVMEntry e;
  e.edge = AsciiLower(TrimSpace(edge));
  if (e.edge != "left" && e.edge != "right" && e.edge != "top" && e.edge != "bottom") {
    e.edge = "left";
  }
  double p = pos == 0 ? 0.5 : pos;
  if (!(p >= 0.02)) p = 0.02;  // NaN included
  if (p > 0.98) p = 0.98;
  std::int64_t w = b.MaxX - b.MinX, h = b.MaxY - b.MinY;
  if (w < 2) w = 1;
  if (h < 2) h = 1;
  const auto alongH = static_cast<std::int64_t>(p * static_cast<double>(h));
  const auto alongW = static_cast<std::int64_t>(p * static_cast<double>(w));
  if (e.edge == "left") {
    e.x = b.MinX + 14, e.y = b.MinY + alongH;
  } else if (e.edge == "right") {
    e.x = b.MaxX - 15, e.y = b.MinY + alongH;
  } else if (e.edge == "top") {
    e.x = b.MinX + alongW, e.y = b.MinY + 14;
  } else {
    e.x = b.MinX + alongW, e.y = b.MaxY - 15;
  }
  return e;
}

std::optional<KVMDatagram> parseKVMDatagram(std::span<const std::uint8_t> d) {
  if (d.size() < 12 || d[0] != 'Q' || d[1] != 'V' || d[2] != 'K') return std::nullopt;
  KVMDatagram k;
  k.kind = d[3];
  if (k.kind != '0' && k.kind != 'P' && k.kind != 'M') return std::nullopt;
  std::memcpy(k.token.data(), d.data() + 4, 8);
  if (k.kind == 'M') {
    if (d.size() < 28) return std::nullopt;
    k.gen = be32(d.data() + 12);
    k.seq = be32(d.data() + 16);
    k.x = static_cast<std::int32_t>(be32(d.data() + 20));
    k.y = static_cast<std::int32_t>(be32(d.data() + 24));
  }
  return k;
}

std::array<std::uint8_t, 12> kvmDatagramReply(std::uint8_t kind,
                                              const std::array<std::uint8_t, 8>& token) {
  std::array<std::uint8_t, 12> r{'Q', 'V', 'K', kind};
  std::memcpy(r.data() + 4, token.data(), 8);
  return r;
}

// ---- the link ----

KVMLink::KVMLink(std::shared_ptr<KVMInjector> injector, std::optional<PeerSessionGrant> grant,
                 const KVMDeps& deps, SendFunc send, Options options)
    : inj_(std::move(injector)),
      grant_(std::move(grant)),
      deps_(deps),
      send_(std::move(send)),
      opts_(std::move(options)) {
  bounds_ = computeKVMVirtualBounds(deps_.monitors ? deps_.monitors() : std::vector<MonitorInfo>{});
  x_ = (bounds_.MinX + bounds_.MaxX) / 2;
  y_ = (bounds_.MinY + bounds_.MaxY) / 2;
  refresher_ = std::thread([this] { refresherLoop(); });
}

KVMLink::~KVMLink() {
  End();
}

nlohmann::json KVMLink::Hello(int udpPort, const std::array<std::uint8_t, 8>& token) {
  const auto monitors = deps_.monitors ? deps_.monitors() : std::vector<MonitorInfo>{};
  nlohmann::json hello = {{"type", "kvm_hello"},
                          {"os", "linux"},
                          {"version", deps_.version},
                          {"monitors", ToJSON(monitors)},
                          {"bounds", ToJSON(computeKVMVirtualBounds(monitors))}};
  if (udpPort > 0) {
    hello["udp_port"] = udpPort;
    hello["udp_token"] = hexToken(token);
  }
  return hello;
}

KVMLink::Snapshot KVMLink::State() {
  std::lock_guard lk(mu_);
  return {active_, edge_, x_, y_, push_, gen_, heldKeys_.size(), heldButtons_.size(), bounds_};
}

void KVMLink::OnText(std::string_view payload) {
  auto msg = ParseJSON(payload);
  if (!msg) return;
  handleMessage(*msg);
}

void KVMLink::handleMessage(const nlohmann::json& m) {
  const auto p = decodePacket(m);
  if (!p) return;
  if (p->type == "kvm_ping") {
    send_({{"type", "kvm_pong"}, {"t", p->t}});
    return;
  }
  if (p->type == "kvm_clip") {
    if (!p->clipboard.empty() && p->clipboard.size() <= kClipboardInLimit) {
      startClipboardWrite(p->clipboard);
    }
    return;
  }
  std::unique_lock lk(mu_);
  if (p->type == "kvm_enter") {
    enterLocked(m, lk);
  } else if (p->type == "kvm_move") {
    motionLocked(clampStep(p->dx), clampStep(p->dy));
  } else if (p->type == "kvm_btn") {
    buttonLocked(p->button == "right" ? 1 : p->button == "middle" ? 2 : 0, p->down);
  } else if (p->type == "kvm_wheel") {
    if (p->dy != 0) wheelLocked(p->dy);
  } else if (p->type == "kvm_key") {
    keyLocked(p->vk, p->evdev, p->key, p->down);
  } else if (p->type == "kvm_leave_force") {
    active_ = false;
    refreshActive_ = false;
    push_ = 0;
    releaseAllLocked();
    std::lock_guard st(statusMu_);
    if (deps_.setInboundLock) deps_.setInboundLock(false);
  }
}

void KVMLink::OnBinary(std::span<const std::uint8_t> f) {
  if (f.empty()) return;
  switch (f[0]) {
    case 1:
      if (f.size() >= 5) {
        std::lock_guard lk(mu_);
        motionLocked(static_cast<std::int16_t>(be16(&f[1])),
                     static_cast<std::int16_t>(be16(&f[3])));
      }
      break;
    case 2:
      if (f.size() >= 3) {
        std::lock_guard lk(mu_);
        buttonLocked(f[1], f[2] != 0);
      }
      break;
    case 3:
      if (f.size() >= 3) {
        const auto v = static_cast<std::int16_t>(be16(&f[1]));
        std::lock_guard lk(mu_);
        if (v != 0) wheelLocked(v);
      }
      break;
    case 4:
      if (f.size() >= 6) {
        std::lock_guard lk(mu_);
        keyLocked(be16(&f[1]), be16(&f[3]), "", f[5] != 0);
      }
      break;
    case 5:
      if (f.size() >= 17) {
        OnAccumulatedMotion(be32(&f[1]), be32(&f[5]), static_cast<std::int32_t>(be32(&f[9])),
                            static_cast<std::int32_t>(be32(&f[13])));
      }
      break;
    default:
      break;
  }
}

void KVMLink::OnAccumulatedMotion(std::uint32_t gen, std::uint32_t seq, std::int32_t x,
                                  std::int32_t y) {
  std::lock_guard lk(mu_);
  accumulatedLocked(gen, seq, x, y);
}

void KVMLink::enterLocked(const nlohmann::json& m, std::unique_lock<std::mutex>& lk) {
  const auto p = decodePacket(m);
  bounds_ = computeKVMVirtualBounds(deps_.monitors ? deps_.monitors() : std::vector<MonitorInfo>{});
  const KVMEntry e = kvmEntryPoint(p->edge, p->pos, bounds_);
  edge_ = e.edge;
  x_ = e.x;
  y_ = e.y;
  {
    std::lock_guard st(statusMu_);
    refreshActive_ = true;
    if (deps_.setInboundLock) deps_.setInboundLock(true);
  }
  lastRefresh_ = opts_.now();
  inj_->SetCursorPosPx(e.x, e.y, bounds_);
  std::string clip;
  if (!p->clipboard.empty() && p->clipboard.size() <= kClipboardInLimit) clip = p->clipboard;
  active_ = true;
  gen_ = static_cast<std::uint32_t>(p->gen);
  lastSeq_ = 0;
  lastX_ = lastY_ = 0;
  push_ = 0;
  enterTime_ = opts_.now();
  lk.unlock();
  if (!clip.empty()) startClipboardWrite(std::move(clip));
  send_({{"type", "kvm_enter_ack"}, {"x", e.x}, {"y", e.y}, {"gen", p->gen}});
}

void KVMLink::motionLocked(std::int64_t dx, std::int64_t dy) {
  if (dx == 0 && dy == 0) return;
  const auto now = opts_.now();
  if (active_ && now - lastRefresh_ >= kRefreshEvery) {
    lastRefresh_ = now;
    signalRefresher();
  }
  if (!active_) {
    inj_->SendMouseMove(dx, dy, x_, y_, bounds_);
    return;
  }
  x_ = std::clamp(x_ + dx, bounds_.MinX, bounds_.MaxX - 1);
  y_ = std::clamp(y_ + dy, bounds_.MinY, bounds_.MaxY - 1);
  inj_->SendMouseMove(dx, dy, x_, y_, bounds_);
  if (now - enterTime_ < kLeaveGuard) return;
  const double w = static_cast<double>(std::max<std::int64_t>(1, bounds_.MaxX - bounds_.MinX));
  const double h = static_cast<double>(std::max<std::int64_t>(1, bounds_.MaxY - bounds_.MinY));
  bool out = false;
  std::int64_t amount = 0;
  double pos = 0;
  if (edge_ == "left") {
    out = x_ <= bounds_.MinX + 2 && dx < 0, amount = -dx, pos = double(y_ - bounds_.MinY) / h;
  } else if (edge_ == "right") {
    out = x_ >= bounds_.MaxX - 3 && dx > 0, amount = dx, pos = double(y_ - bounds_.MinY) / h;
  } else if (edge_ == "top") {
    out = y_ <= bounds_.MinY + 2 && dy < 0, amount = -dy, pos = double(x_ - bounds_.MinX) / w;
  } else {
    out = y_ >= bounds_.MaxY - 3 && dy > 0, amount = dy, pos = double(x_ - bounds_.MinX) / w;
  }
  if (!out) {
    push_ = 0;
    return;
  }
  push_ += amount;
  if (push_ >= kLeavePush) leaveLocked(pos);
}

void KVMLink::accumulatedLocked(std::uint32_t gen, std::uint32_t seq, std::int32_t x,
                                std::int32_t y) {
  if (!active_ || gen != gen_ || seq <= lastSeq_) return;
  lastSeq_ = seq;
  // 32-bit differences with wrap-around, as the peer counts.
  const auto dx =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(lastX_));
  const auto dy =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(lastY_));
  lastX_ = x;
  lastY_ = y;
  if (dx == 0 && dy == 0) return;
  motionLocked(clampStep(dx), clampStep(dy));
}

void KVMLink::leaveLocked(double pos) {
  active_ = false;
  refreshActive_ = false;
  push_ = 0;
  releaseAllLocked();
  {
    std::lock_guard st(statusMu_);  // it writes "COOLDOWN"
    inj_->HideReceiverCursor(edge_, bounds_, pos);
  }
  auto read = std::make_shared<ClipRead>();
  std::thread([read, fn = deps_.readClipboard] {
    std::string text;
    try {
      if (fn) text = fn();
    } catch (...) {
    }
    if (text.size() > kKVMClipboardLimit) text.resize(kKVMClipboardLimit);
    {
      std::lock_guard lk(read->mu);
      read->done = true;
      read->text = std::move(text);
    }
    read->cv.notify_all();
  }).detach();
  std::string text;
  bool done;
  {
    std::unique_lock lk(read->mu);
    done = read->cv.wait_for(lk, opts_.leaveClipWait, [&] { return read->done; });
    if (done) text = read->text;
  }
  send_({{"type", "kvm_leave"}, {"pos", pos}, {"clipboard", text}});
  if (done) return;
  // The clipboard came too late for the leave: it follows on its own when it comes soon.
  std::thread([read, send = send_, wait = opts_.lateClipWait] {
    std::unique_lock lk(read->mu);
    if (!read->cv.wait_for(lk, wait, [&] { return read->done; })) return;
    std::string late = std::move(read->text);
    lk.unlock();
    try {
      if (!late.empty()) send({{"type", "kvm_clip"}, {"clipboard", std::move(late)}});
    } catch (...) {
    }
  }).detach();
}

void KVMLink::buttonLocked(int button, bool down) {
  if (button < 0 || button > 2) button = 0;
  if (down) {
    heldButtons_[button] = true;
  } else {
    heldButtons_.erase(button);
  }
  inj_->SendMouseRel(down ? 2 : 3, button, 0, 0, 0);
}

void KVMLink::wheelLocked(std::int64_t value) {
  inj_->SendMouseRel(6, 0, 0, 0, value);
}

bool KVMLink::dropsSecureAttention(const HeldKey& key) const {
  if (!grant_ || grant_->can_uac) return false;
  // The keys held and this one, as one combination for the injection's own check: Control,
  // Alt and Delete together, in any order, by code or by name.
  std::string combo;
  const auto add = [&combo](const HeldKey& k) {
    for (const std::string& n : {xdotoolKeyNameForEvdev(k.evdev), k.name}) {
      if (n.empty() || n.find('+') != std::string::npos) continue;
      combo += (combo.empty() ? "" : "+") + n;
    }
  };
  for (const auto& [id, k] : heldKeys_) add(k);
  add(key);
  // A name that holds "+" is itself a combination: it is checked whole.
  if (key.name.find('+') != std::string::npos && comboIsSecureAttention(key.name)) return true;
  return comboIsSecureAttention(combo);
}

void KVMLink::keyLocked(std::int64_t vk, std::int64_t evdev, std::string name, bool down) {
  if (vk < 0 || vk > 0xFFFF) vk = 0;
  if (evdev < 0 || evdev > 0xFFFF) evdev = 0;
  if (name.size() > kMaxKeyName) return;
  if (vk == 0 && evdev > 0) vk = kvmEvdevToVK(evdev);
  if (evdev == 0 && vk > 0) evdev = kvmVKToEvdev(vk);
  HeldKey key{vk, evdev, name};
  if (dropsSecureAttention(key)) return;
  std::string id = vk ? "v" + std::to_string(vk) : evdev ? "e" + std::to_string(evdev) : "n" + name;
  if (down) {
    if (heldKeys_.size() < kMaxHeldKeys || heldKeys_.count(id)) heldKeys_[id] = key;
  } else {
    heldKeys_.erase(id);
  }
  inj_->SendKeyRaw(vk, evdev, name, down);
}

void KVMLink::releaseAllLocked() {
  for (const auto& [button, _] : heldButtons_) inj_->SendMouseRel(3, button, 0, 0, 0);
  // Released as pressed, name included: an injector that types by name (xdotool) must let go
  // of the key it pressed, which the code alone may not name (another keyboard layout).
  for (const auto& [id, k] : heldKeys_) inj_->SendKeyRaw(k.vk, k.evdev, k.name, false);
  heldButtons_.clear();
  heldKeys_.clear();
}

void KVMLink::startClipboardWrite(std::string text) {
  {
    std::lock_guard lk(clipWriter_->mu);
    clipWriter_->pending = std::move(text);
    if (clipWriter_->running) return;  // the running task takes it next
    clipWriter_->running = true;
  }
  // Texts are set in the order they came: two tasks racing would let an older text win.
  std::thread([cw = clipWriter_, inj = inj_, write = deps_.writeClipboard] {
    for (;;) {
      std::string next;
      {
        std::lock_guard lk(cw->mu);
        if (!cw->pending) {
          cw->running = false;
          return;
        }
        next = std::move(*cw->pending);
        cw->pending.reset();
      }
      try {
        if (!inj->SetClipboard(next) && write) write(std::move(next));
      } catch (...) {
      }
    }
  }).detach();
}

void KVMLink::signalRefresher() {
  {
    std::lock_guard lk(refMu_);
    refPending_ = true;
  }
  refCv_.notify_one();
}

void KVMLink::refresherLoop() {
  for (;;) {
    {
      std::unique_lock lk(refMu_);
      refCv_.wait(lk, [this] { return refPending_ || refStop_; });
      if (refStop_) return;
      refPending_ = false;
    }
    try {
      std::lock_guard st(statusMu_);
      if (refreshActive_ && deps_.setInboundLock) deps_.setInboundLock(true);
    } catch (...) {
    }
  }
}

void KVMLink::End() {
  {
    std::lock_guard lk(refMu_);
    refStop_ = true;
  }
  refCv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  std::lock_guard lk(mu_);
  if (active_ && deps_.setInboundLock) deps_.setInboundLock(false);
  active_ = false;
  refreshActive_ = false;
  releaseAllLocked();
}

// ---- the handler ----

KVMDeps defaultKVMDeps(int udpPort, std::string version) {
  KVMDeps d;
  d.udpPort = udpPort;
  d.version = std::move(version);
  d.monitors = [] {
    NativeEngine* e = Engine();
    return e ? e->ListMonitors() : std::vector<MonitorInfo>{};
  };
  d.acquireInjector = [] { return std::shared_ptr<KVMInjector>(kvmAcquireReceiverInput()); };
  return d;
}

void handleRemoteKVM(http::ResponseWriter& w, http::Request& r,
                     std::optional<PeerSessionGrant> grant, const KVMDeps& deps) {
  if (grant && !grant->can_input) return http::Error(w, "input_permission_required", 403);
  std::error_code ec;
  std::shared_ptr<WSConn> ws = UpgradeWebSocket(w, r, ec);
  if (!ws) return;
  ws->SetWriteTimeout(deps.writeTimeout);
  auto sender = std::make_shared<LinkSender>(ws);
  ws->SetControlReplySink(
      [sender](int opcode, std::string payload) { sender->Control(opcode, std::move(payload)); });

  std::shared_ptr<KVMInjector> inj = deps.acquireInjector
                                         ? deps.acquireInjector()
                                         : std::make_shared<kvmReceiverInput>(KVMEngineFallback{});

  std::array<std::uint8_t, 8> token{};
  if (::getrandom(token.data(), token.size(), 0) != static_cast<ssize_t>(token.size())) {
    // No randomness, no UDP name: the link runs over the WebSocket alone.
    token = {};
  }
  const bool haveToken = token != std::array<std::uint8_t, 8>{};

  sharedUDPMux* mux = nullptr;
  UniqueFd own;
  int udpPort = 0;
  if (haveToken) {
    sharedUDPMux& m = getSharedUDPMux(deps.udpPort);
    if (m.HasSocket() && m.Port() > 0) {
      mux = &m;
      udpPort = m.Port();
    } else {
      own = openOwnUDPSocket(udpPort);
    }
  }

  const KVMLink::SendFunc send = [sender](nlohmann::json msg) {
    if (auto text = EncodeJSON(msg)) sender->Text(std::move(*text));
  };
  auto link = std::make_shared<KVMLink>(inj, grant, deps, send, KVMLink::Options{});
  send(link->Hello(udpPort, token));

  auto box = std::make_shared<MotionBox>();
  std::thread worker;
  std::thread ownReader;
  std::atomic<bool> ownStop{false};
  if (mux) {
    // Runs on the shared receive thread: answers and hands over, never waits for the link.
    mux->RegisterKVM(token, [box, token, mux](std::uint8_t, std::span<const std::uint8_t> d,
                                              const sockaddr_in& from) {
      const auto k = parseKVMDatagram(d);
      if (!k || k->token != token) return;
      if (k->kind == 'M') return box->Put(*k);
      const auto reply = kvmDatagramReply(k->kind == '0' ? 'A' : 'P', token);
      std::error_code e;
      mux->WriteToUDP(reply, from, e);
    });
    worker = std::thread([box, link] {
      try {
        for (;;) {
          KVMDatagram d;
          {
            std::unique_lock lk(box->mu);
            box->cv.wait(lk, [&] { return box->closed || !box->q.empty(); });
            if (box->closed) return;
            d = box->q.front();
            box->q.pop_front();
          }
          link->OnAccumulatedMotion(d.gen, d.seq, d.x, d.y);
        }
      } catch (...) {
      }
    });
  } else if (own.Valid() && udpPort > 0) {
    ownReader = std::thread([fd = own.Get(), &ownStop, link, token] {
      try {
        std::uint8_t buf[64];
        while (!ownStop) {
          pollfd pfd{fd, POLLIN, 0};
          if (::poll(&pfd, 1, 200) <= 0) continue;
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n =
              ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) continue;
          const auto k = parseKVMDatagram({buf, static_cast<std::size_t>(n)});
          if (!k || k->token != token) continue;
          if (k->kind == 'M') {
            link->OnAccumulatedMotion(k->gen, k->seq, k->x, k->y);
            continue;
          }
          const auto reply = kvmDatagramReply(k->kind == '0' ? 'A' : 'P', token);
          ::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
      } catch (...) {
      }
    });
  }

  try {
    for (;;) {
      WSConn::Message m;
      if (ws->ReadMessage(m)) break;
      if (m.opcode == 1) {
        link->OnText(m.payload);
      } else if (m.opcode == 2) {
        link->OnBinary({reinterpret_cast<const std::uint8_t*>(m.payload.data()), m.payload.size()});
      } else if (m.opcode == 8) {
        break;
      }
    }
  } catch (...) {
    // A message that fails to apply (out of memory) ends this link, not the process: the
    // threads below must be stopped and joined, and what the peer holds released.
  }

  if (mux) mux->UnregisterKVM(token);
  box->Close();
  if (worker.joinable()) worker.join();
  link->End();
  ownStop = true;
  if (ownReader.joinable()) ownReader.join();
  own.Reset();
  inj->Close();
  sender->Stop();
  ws->Close();
}

}  // namespace qrc
