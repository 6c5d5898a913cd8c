// The KVM link's rules: a peer's pointer and keyboard cross a screen edge onto this machine and
// are injected here until the pointer is pushed back out by the edge it came in by.
#include "kvm/kvm_link.h"

#include <algorithm>
#include <cmath>

#include "base/json_write.h"
#include "base/strings.h"
#include "engine/input/key_tables.h"
#include "kvm/internal/kvm_link.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kClipboardInLimit = 262144;  // longest clipboard a peer may hand over
constexpr auto kRefreshEvery = 450ms;
constexpr auto kLeaveGuard = 240ms;  // no push-out this soon after a crossing
constexpr std::int64_t kLeavePush = 8;
constexpr std::int64_t kMaxStep = 1 << 20;  // a motion step beyond this is nonsense
constexpr std::size_t kMaxKeyName = 64;

std::int64_t clampStep(std::int64_t v) {
  return std::clamp(v, -kMaxStep, kMaxStep);
}

}  // namespace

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

// ---- the link ----

KVMLink::KVMLink(std::shared_ptr<KVMInjector> injector, std::optional<PeerSessionGrant> grant,
                 const KVMDeps& deps, SendFunc send, Options options)
    : inj_(std::move(injector)),
      grant_(std::move(grant)),
      deps_(deps),
      send_(std::move(send)),
      opts_(std::move(options)),
      lastHeard_(opts_.now().time_since_epoch().count()) {
  bounds_ = computeKVMVirtualBounds(deps_.monitors ? deps_.monitors() : std::vector<MonitorInfo>{});
  x_ = (bounds_.MinX + bounds_.MaxX) / 2;
  y_ = (bounds_.MinY + bounds_.MaxY) / 2;
  InputBook::Releaser releaser;
  releaser.button = [inj = inj_](int button) { inj->SendMouseRel(3, button, 0, 0, 0); };
  // Released as pressed, name included: an injector that types by name (xdotool) must let go
  // of the key it pressed, which the code alone may not name (another keyboard layout).
  releaser.key = [inj = inj_](const HeldKey& k) { inj->SendKeyRaw(k.vk, k.evdev, k.name, false); };
  input_ = (deps_.book ? *deps_.book : ProcessInputBook()).Open(std::move(releaser));
  watcher_ =
      Worker("[KVM/Linux] The watch task", [this](std::stop_token stop) { watchLoop(stop); });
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
    hello["udp_token"] = kvmHexToken(token);
  }
  return hello;
}

KVMLink::Snapshot KVMLink::State() {
  std::lock_guard lk(mu_);
  const auto [keys, buttons] = input_->Counts();
  return {active_, edge_, x_, y_, push_, gen_, keys, buttons, bounds_};
}

void KVMLink::NoteHeard() {
  lastHeard_.store(opts_.now().time_since_epoch().count());
}

void KVMLink::OnText(std::string_view payload) {
  NoteHeard();
  if (payload.size() > kKVMMaxTextBytes) return;
  auto msg = ParseJSON(payload);
  if (!msg) return;
  handleMessage(*msg);
}

void KVMLink::handleMessage(const nlohmann::json& m) {
  const auto p = decodeKVMPacket(m);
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
    enterLocked(*p, lk);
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
  NoteHeard();
  const auto e = decodeKVMBinary(f);
  if (!e) return;
  if (e->kind == KVMBinaryEvent::kAccumulated) {
    return OnAccumulatedMotion(e->gen, e->seq, e->x, e->y);
  }
  std::lock_guard lk(mu_);
  switch (e->kind) {
    case KVMBinaryEvent::kMotion:
      motionLocked(e->dx, e->dy);
      break;
    case KVMBinaryEvent::kButton:
      buttonLocked(e->button, e->down);
      break;
    case KVMBinaryEvent::kWheel:
      if (e->wheel != 0) wheelLocked(e->wheel);
      break;
    case KVMBinaryEvent::kKey:
      keyLocked(e->vk, e->evdev, "", e->down);
      break;
    default:
      break;
  }
}

void KVMLink::OnAccumulatedMotion(std::uint32_t gen, std::uint32_t seq, std::int32_t x,
                                  std::int32_t y) {
  NoteHeard();
  std::lock_guard lk(mu_);
  accumulatedLocked(gen, seq, x, y);
}

void KVMLink::enterLocked(const KVMPacket& p, std::unique_lock<std::mutex>& lk) {
  bounds_ = computeKVMVirtualBounds(deps_.monitors ? deps_.monitors() : std::vector<MonitorInfo>{});
  const KVMEntry e = kvmEntryPoint(p.edge, p.pos, bounds_);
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
  if (!p.clipboard.empty() && p.clipboard.size() <= kClipboardInLimit) clip = p.clipboard;
  active_ = true;
  gen_ = static_cast<std::uint32_t>(p.gen);
  lastSeq_ = 0;
  lastX_ = lastY_ = 0;
  push_ = 0;
  enterTime_ = opts_.now();
  lk.unlock();
  if (!clip.empty()) startClipboardWrite(std::move(clip));
  send_({{"type", "kvm_enter_ack"}, {"x", e.x}, {"y", e.y}, {"gen", p.gen}});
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
    if (input_->PressButton(button) != InputBook::Verdict::kInject) return;
    inj_->SendMouseRel(2, button, 0, 0, 0);
  } else {
    inj_->SendMouseRel(3, button, 0, 0, 0);
    input_->ButtonReleased(button);
  }
}

void KVMLink::wheelLocked(std::int64_t value) {
  inj_->SendMouseRel(6, 0, 0, 0, value);
}

void KVMLink::keyLocked(std::int64_t vk, std::int64_t evdev, std::string name, bool down) {
  if (vk < 0 || vk > 0xFFFF) vk = 0;
  if (evdev < 0 || evdev > 0xFFFF) evdev = 0;
  if (name.size() > kMaxKeyName) return;
  if (vk == 0 && evdev > 0) vk = KVMEvdevToVK(evdev);
  if (evdev == 0 && vk > 0) evdev = KVMVKToEvdev(vk);
  // Booked by the key the desktop gets, not by the peer's codes: the same key pressed under
  // one name and released under another stays held until its own release.
  HeldKey key{inj_->KeyId(vk, evdev, name, down), vk, evdev, name, {}};
  for (std::string n : {XdotoolKeyNameForEvdev(evdev), name}) {
    if (!n.empty()) key.ruleNames.push_back(std::move(n));
  }
  const bool mayUseSecureAttention = !grant_ || grant_->can_uac;
  if (down) {
    // A press that cannot be booked is not injected: nothing could let it go again.
    if (key.id.empty()) return;
    if (input_->PressKey(key, mayUseSecureAttention) != InputBook::Verdict::kInject) return;
    inj_->SendKeyRaw(vk, evdev, name, true);
  } else {
    if (input_->ReleaseKey(key, mayUseSecureAttention) != InputBook::Verdict::kInject) return;
    inj_->SendKeyRaw(vk, evdev, name, false);
    input_->KeyReleased(key.id);
  }
}

void KVMLink::releaseAllLocked() {
  input_->ReleaseAll();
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
  refreshDue_.Set();
}

void KVMLink::watchLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const bool refresh = refreshDue_.WaitFor(stop, opts_.watchEvery);
    if (stop.stop_requested()) return;
    try {
      if (refresh) {
        std::lock_guard st(statusMu_);
        if (refreshActive_ && deps_.setInboundLock) deps_.setInboundLock(true);
      }
      watchClocks();
    } catch (...) {
    }
  }
}

void KVMLink::watchClocks() {
  const auto silent = opts_.now() - Clock::time_point(Clock::duration(lastHeard_.load()));
  const bool expired =
      opts_.expiresAt && std::chrono::system_clock::now() >=
                             std::chrono::system_clock::time_point(std::chrono::seconds(*opts_.expiresAt));
  if (silent >= opts_.endAfterSilence || expired) {
    if (!endCalled_.exchange(true) && opts_.endLink) opts_.endLink();
    return;
  }
  if (silent >= opts_.releaseAfterSilence && input_->HoldsAnything()) {
    std::lock_guard lk(mu_);
    releaseAllLocked();
  }
}

void KVMLink::End() {
  watcher_.Stop();
  std::lock_guard lk(mu_);
  if (active_ && deps_.setInboundLock) deps_.setInboundLock(false);
  active_ = false;
  refreshActive_ = false;
  input_->End();
}

}  // namespace qrc
