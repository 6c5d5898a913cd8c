// The lanes of one socket's writer.
#include "transport/send_lanes.h"

namespace qrc {

// Passes frames from producer threads to one writer through three queues under a single mutex.
// Puts never wait for room: they refuse, and a packet refused by a try-put stays intact with the
// caller because it is moved only after the check. Take sleeps until something is queued or Stop
// is called.
bool SendLanes::TryPutVideo(MediaPacket& p) {
  std::lock_guard lk(mu_);
  if (stopped_ || video_.size() >= room_.video) return false;
  p.queuedAt = std::chrono::steady_clock::now();
  video_.push_back(std::move(p));
  cv_.notify_one();
  return true;
}

void SendLanes::ReplaceVideoWith(MediaPacket p) {
  // Locals are destroyed in reverse order, so this has to be declared before the guard to outlive
  // it.
  std::deque<MediaPacket> dropped;  // freed outside the lock
  std::lock_guard lk(mu_);
  if (stopped_ || room_.video == 0) return;
  dropped.swap(video_);
  p.queuedAt = std::chrono::steady_clock::now();
  video_.push_back(std::move(p));
  cv_.notify_one();
}

void SendLanes::DropAudio() {
  std::deque<MediaPacket> dropped;  // freed outside the lock
  std::lock_guard lk(mu_);
  dropped.swap(audio_);
}

bool SendLanes::TryPutAudio(MediaPacket& p) {
  std::lock_guard lk(mu_);
  if (stopped_ || audio_.size() >= room_.audio) return false;
  p.queuedAt = std::chrono::steady_clock::now();
  audio_.push_back(std::move(p));
  cv_.notify_one();
  return true;
}

bool SendLanes::PutControl(ControlFrame m) {
  std::lock_guard lk(mu_);
  // The limit counts payload bytes, not frames, and may be reached exactly: with 10 bytes of room
  // and 6 held, 4 more fit but 5 are refused.
  if (stopped_ || controlBytes_ + m.payload.size() > room_.controlBytes) return false;
  controlBytes_ += m.payload.size();
  control_.push_back(std::move(m));
  cv_.notify_one();
  return true;
}

std::optional<SendLanes::Item> SendLanes::Take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || !control_.empty() || !video_.empty() || !audio_.empty(); });
  // Checked before stopped_, so queued control frames still drain after Stop.
  if (!control_.empty()) {
    ControlFrame m = std::move(control_.front());
    control_.pop_front();
    controlBytes_ -= m.payload.size();
    return Item{std::move(m)};
  }
  if (stopped_) return std::nullopt;
  // Neither kind waits for the other: with both queued, a coin decides.
  const bool fromVideo = audio_.empty() || (!video_.empty() && (rng_() & 1));
  // The wait guarantees a packet in at least one media lane here, so the chosen queue is never
  // empty.
  auto& q = fromVideo ? video_ : audio_;
  MediaPacket p = std::move(q.front());
  q.pop_front();
  return Item{std::move(p)};
}

void SendLanes::Stop() {
  std::deque<MediaPacket> video, audio;  // freed outside the lock
  std::lock_guard lk(mu_);
  stopped_ = true;
  video.swap(video_);
  audio.swap(audio_);
  cv_.notify_all();
}

std::size_t SendLanes::VideoQueued() {
  std::lock_guard lk(mu_);
  return video_.size();
}

bool SendLanes::Stopped() {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace qrc
