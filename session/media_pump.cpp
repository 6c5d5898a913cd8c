#include "session/media_pump.h"

#include "base/big_endian.h"

namespace qrc {

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void writeVideoHeader(MediaBuffer& b, std::uint8_t flags, std::uint32_t seq, std::int64_t nowMs) {
  std::uint8_t* h = b.Header();
  h[0] = 'H';
  h[1] = flags;
  WriteBigEndian32(h + 2, seq);
  WriteBigEndian(h + 6, static_cast<std::uint64_t>(nowMs), 2);  // its low 16 bits
}

void writeAudioHeader(MediaBuffer& b, std::uint8_t channels, std::uint32_t rate,
                      std::int64_t nowMs) {
  std::uint8_t* h = b.Header();
  h[0] = 'A';
  h[1] = channels;
  WriteBigEndian32(h + 2, rate);
  WriteBigEndian(h + 6, static_cast<std::uint64_t>(nowMs), 2);  // its low 16 bits
}

void SessionEvents::Raise(Event e) {
  std::lock_guard lk(mu_);
  pending_ |= e;
  cv_.notify_all();
}

void SessionEvents::Clear(Event e) {
  std::lock_guard lk(mu_);
  pending_ &= ~static_cast<unsigned>(e);
}

bool SessionEvents::Ended() {
  std::lock_guard lk(mu_);
  return pending_ & kEnded;
}

SessionEvents::Event SessionEvents::WaitFor(unsigned mask,
                                            std::chrono::steady_clock::time_point deadline) {
  mask |= kEnded;
  std::unique_lock lk(mu_);
  auto ready = [&] { return (pending_ & mask) != 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(lk, ready);
  } else if (!cv_.wait_until(lk, deadline, ready)) {
    return kNone;
  }
  if (pending_ & kEnded) return kEnded;
  const unsigned due = pending_ & mask;
  const unsigned bit = due & (~due + 1);  // the lowest pending one
  pending_ &= ~bit;
  return static_cast<Event>(bit);
}

void VideoSink::OnFrame(MediaBuffer unit, bool key, bool hevc, std::uint32_t w, std::uint32_t h,
                        std::string_view capture) {
  int expected = 0;
  if (infoSent_.compare_exchange_strong(expected, 1) && hooks_.streamInfo) {
    hooks_.streamInfo(hevc, w, h, capture);
  }
  if (keyWait_.load()) {
    if (!key) {  // waiting for a key frame: this one gets no number
      askForKey();
      return;
    }
    keyWait_.store(0);
    keyAsk_.store(0);
  }
  const std::uint32_t seq = seq_.fetch_add(1) + 1;
  writeVideoHeader(unit, static_cast<std::uint8_t>((key ? 1 : 0) | (hevc ? 2 : 0)), seq,
                   hooks_.nowMs());
  MediaPacket p{std::move(unit), false, key};
  if (queues_.TryPutVideo(p)) return;
  if (hooks_.dropped) hooks_.dropped();
  if (key) {
    queues_.ReplaceVideoWith(std::move(p));  // nothing decodes without it
    return;
  }
  keyWait_.store(1);
  keyAsk_.store(1);
  askForKey();
}

void VideoSink::askForKey() {
  if (!keyAsk_.load()) return;
  // A request the limit holds back goes with a later frame: lost, the viewer would wait for
  // the encoder's next scheduled key frame (a second or more).
  const std::int64_t now = hooks_.nowMs();
  std::int64_t last = lastKeyRequest_.load();
  if (now - last >= 250 && lastKeyRequest_.compare_exchange_strong(last, now)) {
    keyAsk_.store(0);
    if (hooks_.requestKeyFrame) hooks_.requestKeyFrame();
  }
}

}  // namespace qrc
