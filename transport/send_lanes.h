#pragma once

// What one writer of a socket sends, in lanes: a control lane that is never dropped (JSON
// messages, pong and close answers) and media lanes filled by try-put, so that no thread but
// the writer ever waits on the network.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "media/media_buffer.h"
#include "transport/ws_proto.h"

namespace qrc {

// One media packet: the header slot filled, so Packet() is what goes on the wire. It is moved
// from the capture to the socket and never copied.
struct MediaPacket {
  MediaBuffer payload;
  bool isAudio = false;
  bool isKey = false;
  std::chrono::steady_clock::time_point queuedAt{};  // set when it enters its lane
};

// A frame that is not media: a JSON control message, or a pong or close answer.
struct ControlFrame {
  int opcode = kWSOpText;
  std::string payload;
};

class SendLanes {
 public:
  struct Room {
    // Control frames are small and few; a backlog this large means the peer stopped reading
    // while still sending (pings, say): the writer's owner ends the connection rather than
    // buffer without bound.
    std::size_t controlBytes = 4 << 20;
    std::size_t video = 0;
    std::size_t audio = 0;
  };
  using Item = std::variant<ControlFrame, MediaPacket>;

  explicit SendLanes(Room room) : room_(room) {}

  // Queues a control frame; false when stopped or the lane is over its room, which the caller
  // must treat as the end of the connection (a control frame is never dropped).
  bool PutControl(ControlFrame m);
  // Moves `p` in only when there is room.
  bool TryPutVideo(MediaPacket& p);
  // Empties the video lane and puts the key picture in.
  void ReplaceVideoWith(MediaPacket p);
  bool TryPutAudio(MediaPacket& p);
  // Empties the audio lane: what a stopped recorder left must not follow a change of codec.
  void DropAudio();
  // The next item: a control frame when one waits, else a packet (a random one of the two
  // lanes when both hold one); nullopt once stopped and the control lane is empty.
  std::optional<Item> Take();
  // Drops the media and refuses further puts; control frames already queued still come out
  // of Take, so that a close answer can follow the last message.
  void Stop();
  std::size_t VideoQueued();
  bool Stopped();

 private:
  const Room room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ControlFrame> control_;
  std::size_t controlBytes_ = 0;
  std::deque<MediaPacket> video_, audio_;
  bool stopped_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace qrc
