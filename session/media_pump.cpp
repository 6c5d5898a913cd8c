#include "session/media_pump.h"

namespace qrc {

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void putTime16(std::uint8_t* p, std::int64_t ms) {
  p[0] = static_cast<std::uint8_t>(ms >> 8);
  p[1] = static_cast<std::uint8_t>(ms);
}
}  // namespace

void writeVideoHeader(MediaBuffer& b, std::uint8_t flags, std::uint32_t seq, std::int64_t nowMs) {
  std::uint8_t* h = b.Header();
  h[0] = 'H';
  h[1] = flags;
  put32(h + 2, seq);
  putTime16(h + 6, nowMs);
}

void writeAudioHeader(MediaBuffer& b, std::uint8_t channels, std::uint32_t rate,
                      std::int64_t nowMs) {
  std::uint8_t* h = b.Header();
  h[0] = 'A';
  h[1] = channels;
  put32(h + 2, rate);
  putTime16(h + 6, nowMs);
}

bool MediaQueues::TryPutVideo(mediaPkt& p) {
  std::lock_guard lk(mu_);
  if (stopped_ || video_.size() >= kVideoRoom) return false;
  video_.push_back(std::move(p));
  cv_.notify_one();
  return true;
}

void MediaQueues::ReplaceVideoWith(mediaPkt p) {
  std::deque<mediaPkt> dropped;  // freed outside the lock
  std::lock_guard lk(mu_);
  if (stopped_) return;
  dropped.swap(video_);
  video_.push_back(std::move(p));
  cv_.notify_one();
}

bool MediaQueues::TryPutAudio(mediaPkt& p) {
  std::lock_guard lk(mu_);
  if (stopped_ || audio_.size() >= kAudioRoom) return false;
  audio_.push_back(std::move(p));
  cv_.notify_one();
  return true;
}

void MediaQueues::DropAudio() {
  std::deque<mediaPkt> dropped;  // freed outside the lock
  std::lock_guard lk(mu_);
  dropped.swap(audio_);
}

bool MediaQueues::PutControl(ControlFrame m) {
  std::lock_guard lk(mu_);
  if (stopped_ || controlBytes_ + m.payload.size() > kControlRoomBytes) return false;
  controlBytes_ += m.payload.size();
  control_.push_back(std::move(m));
  cv_.notify_one();
  return true;
}

std::optional<MediaQueues::Item> MediaQueues::Take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || !control_.empty() || !video_.empty() || !audio_.empty(); });
  if (!control_.empty()) {
    ControlFrame m = std::move(control_.front());
    control_.pop_front();
    controlBytes_ -= m.payload.size();
    return Item{std::move(m)};
  }
  if (stopped_) return std::nullopt;
  // Neither kind waits for the other: with both queued, a coin decides.
  const bool fromVideo = audio_.empty() || (!video_.empty() && (rng_() & 1));
  auto& q = fromVideo ? video_ : audio_;
  mediaPkt p = std::move(q.front());
  q.pop_front();
  return Item{std::move(p)};
}

void MediaQueues::Stop() {
  std::deque<mediaPkt> video, audio;  // freed outside the lock
  std::lock_guard lk(mu_);
  stopped_ = true;
  video.swap(video_);
  audio.swap(audio_);
  cv_.notify_all();
}

std::size_t MediaQueues::VideoQueued() {
  std::lock_guard lk(mu_);
  return video_.size();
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
    if (!key) return;  // waiting for a key frame: this one gets no number
    keyWait_.store(0);
  }
  const std::uint32_t seq = seq_.fetch_add(1) + 1;
  writeVideoHeader(unit, static_cast<std::uint8_t>((key ? 1 : 0) | (hevc ? 2 : 0)), seq,
                   hooks_.nowMs());
  mediaPkt p{std::move(unit), false, key};
  if (queues_.TryPutVideo(p)) return;
  if (key) {
    queues_.ReplaceVideoWith(std::move(p));  // nothing decodes without it
    return;
  }
  keyWait_.store(1);
  const std::int64_t now = hooks_.nowMs();
  std::int64_t last = lastKeyRequest_.load();
  if (now - last >= 250 && lastKeyRequest_.compare_exchange_strong(last, now) &&
      hooks_.requestKeyFrame) {
    hooks_.requestKeyFrame();
  }
}

}  // namespace qrc
