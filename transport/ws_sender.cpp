// One writer per WebSocket.
#include "transport/ws_sender.h"

#include <algorithm>
#include <cmath>

#include "transport/tcp_path.h"

namespace qrc {

namespace {
// The unsent bound: two mean pictures, but never so little that a small picture waits on
// every acknowledgement, nor so much that seconds queue at low rates.
constexpr std::uint32_t kMinUnsent = 16 << 10;
constexpr std::uint32_t kMaxUnsent = 512 << 10;
}  // namespace

WSSender::WSSender(std::shared_ptr<WSConn> ws, std::size_t maxBytes)
    : WSSender(std::move(ws), Options{SendLanes::Room{maxBytes, 0, 0}}) {}

WSSender::WSSender(std::shared_ptr<WSConn> ws, Options options)
    : ws_(std::move(ws)), opts_(std::move(options)), lanes_(opts_.room) {
  if (opts_.paceKernel) {
    pacing_.limit = kMinUnsent * 2;
    setUnsentLimit(ws_->NativeHandle(), pacing_.limit);
  }
  if (opts_.retransmitCap.count() > 0) setRetransmitCap(ws_->NativeHandle(), opts_.retransmitCap);
  // A writer that fails (out of memory) shuts the connection, so that its reader wakes too.
  thread_ = Worker(
      "[QuelvorRemoteCore] The WebSocket writer", [this](std::stop_token) { run(); },
      [this] {
        ws_->Close();
        lanes_.Stop();
      });
}

WSSender::~WSSender() {
  Stop();
}

bool WSSender::Send(int opcode, std::string payload) {
  if (lanes_.PutControl({opcode, std::move(payload)})) return true;
  // A peer that reads nothing while this much waits is gone.
  if (!lanes_.Stopped()) ws_->Close();
  return false;
}

void WSSender::AttachReplies(const std::shared_ptr<WSSender>& sender, WSConn& ws) {
  ws.SetControlReplySink([weak = std::weak_ptr<WSSender>(sender)](int opcode, std::string payload) {
    if (auto s = weak.lock()) s->Send(opcode, std::move(payload));
  });
}

std::error_code WSSender::Status() {
  std::lock_guard lk(mu_);
  return status_;
}

bool WSSender::Stalled() const {
  const std::int64_t since = writingSince_.load(std::memory_order_relaxed);
  if (since == 0 || opts_.stallAfter.count() <= 0) return false;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return now - std::chrono::nanoseconds(since) >= opts_.stallAfter;
}

bool WSSender::skipVideo(const MediaPacket& p, std::chrono::steady_clock::time_point now) {
  Freshness& f = fresh_;
  const bool known = p.queuedAt != std::chrono::steady_clock::time_point{};
  const bool stale = known && ((opts_.maxVideoAge.count() > 0 && now - p.queuedAt > opts_.maxVideoAge) ||
                               p.queuedAt < f.staleBefore);
  if (!stale && (!f.skipToKey || p.isKey)) {
    f.skipToKey = false;
    return false;
  }
  if (!f.skipToKey) {
    f.skipToKey = true;
    if (opts_.onVideoSkipped) opts_.onVideoSkipped();
  }
  return true;
}

void WSSender::Halt() {
  lanes_.Stop();
}

void WSSender::Stop() {
  Halt();
  thread_.Stop();  // from the writer's own thread (a hook that ends the owner) it only asks
}

void WSSender::run() {
  while (auto item = lanes_.Take()) {
    std::error_code ec;
    if (const auto* c = std::get_if<ControlFrame>(&*item)) {
      ec = ws_->WriteFrame(
          c->opcode, {reinterpret_cast<const std::uint8_t*>(c->payload.data()), c->payload.size()});
    } else {
      const auto& p = std::get<MediaPacket>(*item);
      if (!p.isAudio && skipVideo(p, std::chrono::steady_clock::now())) continue;
      writeMedia(p, ec);
    }
    if (ec) {
      // The connection shut itself down (a failed or late write): its reader wakes, and
      // the owner ends. Nothing more can follow a frame cut short.
      {
        std::lock_guard lk(mu_);
        status_ = ec;
      }
      lanes_.Stop();
      return;
    }
  }
}

void WSSender::writeMedia(const MediaPacket& p, std::error_code& ec) {
  if (opts_.route && opts_.route(p)) return;
  const auto packet = p.payload.Packet();
  const auto began = std::chrono::steady_clock::now();
  writingSince_.store(began.time_since_epoch().count(), std::memory_order_relaxed);
  ec = ws_->WriteBinary(packet);
  writingSince_.store(0, std::memory_order_relaxed);
  if (ec) return;
  const auto now = std::chrono::steady_clock::now();
  if (opts_.stallAfter.count() > 0 && now - began >= opts_.stallAfter) {
    // The path came back: what waited meanwhile is old news, and the next picture shown
    // must be a key picture made from now on.
    fresh_.staleBefore = now;
    // Nor is the stall's age a backlog the rate control should answer: sampling starts over.
    sampling_.have = false;
    sampling_.lastAgeKnown = false;
    if (!fresh_.skipToKey) {
      fresh_.skipToKey = true;
      if (opts_.onVideoSkipped) opts_.onVideoSkipped();
    }
  }
  if (opts_.paceKernel && !p.isAudio) {
    Pacing& pc = pacing_;
    pc.meanVideoBytes = pc.meanVideoBytes == 0
                            ? static_cast<double>(packet.size())
                            : pc.meanVideoBytes * 0.9 + static_cast<double>(packet.size()) * 0.1;
    const auto want = static_cast<std::uint32_t>(
        std::clamp(pc.meanVideoBytes * 2, double{kMinUnsent}, double{kMaxUnsent}));
    // Each change is a system call: only worth it when the pictures' size really moved.
    if (want > pc.limit * 5 / 4 || want < pc.limit * 3 / 4) {
      pc.limit = want;
      setUnsentLimit(ws_->NativeHandle(), want);
    }
  }
  if (opts_.onSample) {
    if (p.queuedAt != std::chrono::steady_clock::time_point{}) {
      sampling_.ageSumMs +=
          std::chrono::duration<double, std::milli>(now - p.queuedAt).count();
      ++sampling_.ageCount;
    }
    sample(now);
  }
}

void WSSender::sample(std::chrono::steady_clock::time_point now) {
  Sampling& sm = sampling_;
  if (sm.have && now - sm.since < opts_.sampleEvery) return;
  const auto f = readTCPFigures(ws_->NativeHandle());
  if (!sm.have) {  // the first call only starts the interval
    sm.have = true;
    sm.since = now;
    if (f) {
      sm.acked = f->bytesAcked;
      sm.retrans = f->totalRetrans;
      sm.segs = f->segsOut;
    }
    sm.ageSumMs = 0;
    sm.ageCount = 0;
    return;
  }
  WSPathSample s;
  s.at = now;
  s.interval = std::chrono::duration_cast<std::chrono::milliseconds>(now - sm.since);
  if (f) {
    const double secs = std::max(1e-3, std::chrono::duration<double>(now - sm.since).count());
    s.ackedBps = static_cast<std::uint64_t>(static_cast<double>(f->bytesAcked - sm.acked) * 8 / secs);
    s.deliveryRateBps = f->deliveryRateBps;
    s.appLimited = f->appLimited;
    s.rttMs = (f->rttUs + 999) / 1000;
    const std::uint32_t segs = f->segsOut - sm.segs;
    if (segs > 0) {
      s.lossFraction = std::min(1.0, static_cast<double>(f->totalRetrans - sm.retrans) / segs);
    }
    s.unsentBytes = f->notsentBytes;
    sm.acked = f->bytesAcked;
    sm.retrans = f->totalRetrans;
    sm.segs = f->segsOut;
  }
  if (sm.ageCount > 0) {
    s.backlogAgeMs = static_cast<std::int32_t>(std::lround(sm.ageSumMs / sm.ageCount));
    if (sm.lastAgeKnown) s.backlogAgeTrendMs = s.backlogAgeMs - sm.lastAgeMs;
    sm.lastAgeMs = s.backlogAgeMs;
    sm.lastAgeKnown = true;
  }
  sm.since = now;
  sm.ageSumMs = 0;
  sm.ageCount = 0;
  opts_.onSample(s);
}

}  // namespace qrc
