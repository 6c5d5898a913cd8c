#pragma once

// The pieces of the media pump that sit between the capture callbacks and the sender: packet
// headers, the two small queues, the session's wake-up signals and the per-attempt video sink.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include "media/media_buffer.h"
#include "transport/ws_proto.h"

namespace qrc {

// Wall-clock milliseconds since the Unix epoch.
std::int64_t unixMillis();

// Fills the 8-byte header slot in front of the payload.
void writeVideoHeader(MediaBuffer& b, std::uint8_t flags, std::uint32_t seq, std::int64_t nowMs);
void writeAudioHeader(MediaBuffer& b, std::uint8_t channels, std::uint32_t rate,
                      std::int64_t nowMs);

struct mediaPkt {
  MediaBuffer payload;  // header slot filled: Packet() is what goes on the wire
  bool isAudio = false;
  bool isKey = false;
};

// A WebSocket frame that is not media: a JSON control message, or a pong or close answer.
struct ControlFrame {
  int opcode = kWSOpText;
  std::string payload;
};

// Everything the session's one writer sends: the control lane (never dropped, always taken
// first), the video queue (2) and the audio queue (16). Every put is a try, so no thread but
// the sender ever waits on the network.
class MediaQueues {
 public:
  static constexpr std::size_t kVideoRoom = 2;
  static constexpr std::size_t kAudioRoom = 16;
  // Control messages are small and few; a backlog this large means the viewer stopped reading
  // while still sending (pings, say), and the session ends rather than buffer without bound.
  static constexpr std::size_t kControlRoomBytes = 4 << 20;

  using Item = std::variant<ControlFrame, mediaPkt>;

  // Queues a control frame; false when the queues are stopped or the lane is over its room,
  // which the caller must treat as the end of the session (a control message is never dropped).
  bool PutControl(ControlFrame m);

  // Moves `p` in only when there is room.
  bool TryPutVideo(mediaPkt& p);
  // Empties the video queue and puts the key frame in.
  void ReplaceVideoWith(mediaPkt p);
  bool TryPutAudio(mediaPkt& p);
  // Empties the audio queue: what a stopped recorder left must not follow a change of codec.
  void DropAudio();
  // The next item: a control frame when one waits, else a packet (a random one of the two queues
  // when both hold one); nullopt once stopped and the control lane is empty.
  std::optional<Item> Take();
  // Drops the media and refuses further puts; control frames already queued still come out
  // of Take, so that a close answer can follow the session's last message.
  void Stop();
  std::size_t VideoQueued();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ControlFrame> control_;
  std::size_t controlBytes_ = 0;
  std::deque<mediaPkt> video_, audio_;
  bool stopped_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

// The session's wake-up signals, each holding at most one pending token (raising a pending
// one changes nothing), and the end of the session.
class SessionEvents {
 public:
  enum Event : unsigned {
    kNone = 0,
    kRestart = 1,
    kAudioRestart = 2,
    kKeyRequest = 4,
    kEnded = 8,
    kFallbackDone = 16,
    kCaptureEnded = 32,  // the running video capture ended by itself
    kAudioEnded = 64,    // the running recorder ended by itself
  };
  void Raise(Event e);
  // Waits until one of `mask` is pending (taking it, except kEnded) or `deadline` passes
  // (kNone). kEnded is always watched.
  Event WaitFor(unsigned mask, std::chrono::steady_clock::time_point deadline);
  Event Wait(unsigned mask) { return WaitFor(mask, std::chrono::steady_clock::time_point::max()); }
  bool Ended();
  void Clear(Event e);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned pending_ = 0;
};

// One capture attempt's sink for video frames: sends "stream_info" on the first frame, numbers
// and queues packets, drops to the next key frame when the queue is full, and asks for key
// frames at most every 250 ms.
class VideoSink {
 public:
  struct Hooks {
    std::function<void(bool hevc, std::uint32_t w, std::uint32_t h, std::string_view capture)>
        streamInfo;
    std::function<void()> requestKeyFrame;
    std::function<std::int64_t()> nowMs = unixMillis;
  };
  // `queues` and `seq` must outlive every call of OnFrame.
  VideoSink(MediaQueues& queues, std::atomic<std::uint32_t>& seq, Hooks hooks)
      : queues_(queues), seq_(seq), hooks_(std::move(hooks)) {}

  // `capture` names the path the frame came from (for "stream_info").
  void OnFrame(MediaBuffer unit, bool key, bool hevc, std::uint32_t w, std::uint32_t h,
               std::string_view capture);
  bool InfoSent() const { return infoSent_.load(); }

 private:
  MediaQueues& queues_;
  std::atomic<std::uint32_t>& seq_;
  Hooks hooks_;
  std::atomic<int> infoSent_{0};
  std::atomic<int> keyWait_{0};
  std::atomic<std::int64_t> lastKeyRequest_{0};
};

}  // namespace qrc
