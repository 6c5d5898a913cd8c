#pragma once

// Loss repair and receiver reports on the UDP highway, for a viewer that asks for them with
// `repair=1` in the session's query (a viewer that does not gets the highway's datagrams as
// they always were). Four datagrams are added, all big-endian, on the same UDP port as the
// keep-alives, and their layout lives here so that the agent and the viewer share it:
//
//   NACK, viewer to agent, exactly 10 + 8n bytes, 1 <= n <= 32:
//     "QVN" 0x01 | session id u32 | n u16 | n x (frame id u32, first index u16, mask u16)
//     An entry names data fragment `first` of the frame and `first + 1 + k` for every bit k
//     set in `mask` (bit 0 the lowest); `first` 0xFFFF with mask 0 names every data fragment
//     of the frame (nothing of it arrived).
//   Receiver report, viewer to agent, exactly 44 bytes:
//     "QVR" 0x01 | session id u32 | viewer clock ms u32 | interval ms u16 | rtt ms u16 |
//     received bytes u32 | received datagrams u32 | data fragments expected u32 |
//     lost before repair u32 | lost after repair u32 | one-way delay ms i32 | newest frame u32
//     (the counts cover the interval; the delay is the median of arrival minus the video
//     packet's clock over the interval, from an origin of the viewer's choosing, 0x80000000
//     when unknown; the rtt is the viewer's own estimate, 0 when it has none)
//   Echo, agent to viewer, exactly 12 bytes: "QVE" 0x01 | session id u32 | viewer clock u32
//     of the report it answers (the viewer's RTT sample).
//   Not video, agent to viewer, exactly 12 bytes: "QVS" 0x01 | session id u32 | frame id u32:
//     the answer to a whole-frame NACK naming an audio frame (never kept), so that the viewer
//     stops holding pictures behind it.
//
// Media fragments sent to such a viewer carry the parity group in bits 2..3 of their flags
// (ParityMode); bits 2..3 are 0 for everyone else, which is today's one parity per eight.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "transport/udp_reassembler.h"

namespace qrc {

inline constexpr std::uint8_t kRepairVersion = 1;
inline constexpr std::size_t kNackHeaderSize = 10;
inline constexpr std::size_t kNackEntrySize = 8;
inline constexpr std::size_t kMaxNackEntries = 32;
inline constexpr std::uint16_t kNackWholeFrame = 0xFFFF;
inline constexpr std::size_t kReportSize = 44;
inline constexpr std::size_t kEchoSize = 12;
inline constexpr std::int32_t kUnknownDelay = INT32_MIN;

// Parity per group of data fragments, in bits 2..3 of a fragment's flags.
enum class ParityMode : std::uint8_t { kEvery8 = 0, kEvery4 = 1, kEvery2 = 2, kNone = 3 };
// The group size the flags of a fragment name: 8, 4, 2, or 0 for no parity.
std::size_t parityGroupOf(std::uint8_t flags);

struct NackEntry {
  std::uint32_t frame = 0;
  std::uint16_t first = 0;
  std::uint16_t mask = 0;
};

struct Nack {
  std::uint32_t session = 0;
  std::array<NackEntry, kMaxNackEntries> entries{};
  std::size_t count = 0;
};

struct ReceiverReport {
  std::uint32_t session = 0;
  std::uint32_t viewerMs = 0;
  std::uint16_t intervalMs = 0;
  std::uint16_t rttMs = 0;
  std::uint32_t bytes = 0;
  std::uint32_t datagrams = 0;
  std::uint32_t expected = 0;
  std::uint32_t lostBefore = 0;
  std::uint32_t lostAfter = 0;
  std::int32_t delayMs = kUnknownDelay;
  std::uint32_t newestFrame = 0;
};

// Strict: anything but the exact layout (size, letters, version, counts that add up) is none.
std::optional<Nack> ParseNack(std::span<const std::uint8_t> d);
std::vector<std::uint8_t> EncodeNack(std::uint32_t session, std::span<const NackEntry> entries);
std::optional<ReceiverReport> ParseReport(std::span<const std::uint8_t> d);
std::array<std::uint8_t, kReportSize> EncodeReport(const ReceiverReport& r);
std::array<std::uint8_t, kEchoSize> encodeEcho(std::uint32_t session, std::uint32_t viewerMs);
// The viewer clock an echo for `session` carries.
std::optional<std::uint32_t> ParseEcho(std::span<const std::uint8_t> d, std::uint32_t session);
std::array<std::uint8_t, kEchoSize> encodeNotVideo(std::uint32_t session, std::uint32_t frame);
std::optional<std::uint32_t> parseNotVideo(std::span<const std::uint8_t> d, std::uint32_t session);

// The agent's copy of the video data datagrams it sent, for resending them byte for byte:
// fixed slots of one datagram each within `maxBytes` (the oldest are overwritten) and none
// older than `maxAge`. Slots are allocated once, up front, and touched only as they are used.
// Not thread-safe: its owner locks.
class FragmentHistory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSlotBytes = 16 + 1320;
  static constexpr std::size_t kFrames = 1024;  // frame records, by id modulo this

  FragmentHistory(std::size_t maxBytes, std::chrono::milliseconds maxAge);

  // Begins frame `id` of `count` data fragments sent at `at`; its datagrams follow with Add,
  // in index order from 0.
  void BeginFrame(std::uint32_t id, std::uint32_t count, Clock::time_point at);
  void Add(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);
  // The datagram of data fragment `index` of frame `id` while it is held and younger than the
  // age bound at `now`; empty otherwise. The view is valid until the next BeginFrame or Add.
  std::span<const std::uint8_t> Find(std::uint32_t id, std::uint32_t index,
                                     Clock::time_point now) const;
  // The data fragment count of frame `id` while it is held and young enough, else 0.
  std::uint32_t Count(std::uint32_t id, Clock::time_point now) const;
  // Whether frame `id` was recorded (an audio frame: with no fragments) and is young enough.
  bool Knows(std::uint32_t id, Clock::time_point now) const { return record(id, now) != nullptr; }
  std::size_t Slots() const { return slots_; }

 private:
  struct Slot {
    std::uint32_t frame;
    std::uint32_t index;
    std::uint32_t len;
    std::uint8_t bytes[kSlotBytes];
  };
  struct FrameRecord {
    std::uint32_t id = 0;
    std::uint32_t count = 0;
    std::uint64_t firstSeq = 0;
    Clock::time_point at{};
    bool used = false;
  };
  const FrameRecord* record(std::uint32_t id, Clock::time_point now) const;

  const std::size_t slots_;
  const std::chrono::milliseconds maxAge_;
  std::unique_ptr<Slot[]> ring_;  // default-initialised: pages are touched only when written
  std::uint64_t written_ = 0;     // slots written so far; slot seq s lives at s % slots_
  std::vector<FrameRecord> frames_;
  std::uint32_t current_ = 0;
  std::uint32_t nextIndex_ = 0;
  bool recording_ = false;
};

// The viewer's side of repair: takes the agent's datagrams, rebuilds frames (parity first),
// asks for the fragments still missing after a short reorder wait, asks again after about one
// round trip, gives a frame up at a deadline that follows the round trip, and releases frames
// in id order (a frame is never handed on before an earlier one is complete or given up).
// After a silence longer than that deadline (an outage) the frames it hid are past repair: they
// are given up as soon as the path speaks again and a key picture is asked for at once.
// Also counts what the path delivered, for the receiver reports. Single-threaded.
class RepairReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  struct Counters {
    std::uint64_t frames = 0;           // handed on whole
    std::uint64_t byParity = 0;         // data fragments rebuilt from parity
    std::uint64_t byResend = 0;         // data fragments asked for again, of frames completed
    std::uint64_t givenUp = 0;          // frames given up (at their deadline, or not video)
    std::uint64_t nacks = 0;            // NACK datagrams made
  };

  explicit RepairReceiver(std::uint32_t session) : session_(session) {}

  // One datagram from the agent at `now`; `unixMs` is the wall clock (for the one-way delay,
  // against the video packet's own clock).
  void Add(std::span<const std::uint8_t> d, Clock::time_point now, std::int64_t unixMs);
  // Runs the timers: NACK datagrams to send now, and frames past their deadline given up.
  std::vector<std::vector<std::uint8_t>> Poll(Clock::time_point now);
  // The next frame whose turn came, if any.
  std::optional<ReassembledFrame> Next();
  // The report for the interval since the last one; `viewerMs` is echoed back by the agent.
  std::array<std::uint8_t, kReportSize> Report(Clock::time_point now, std::uint32_t viewerMs);
  // True (once) when a picture was given up and no key picture was asked for in the last
  // `spacing`.
  bool TakeKeyRequest(Clock::time_point now, std::chrono::milliseconds spacing);

  std::uint32_t RttMs() const { return rttMs_; }
  std::chrono::milliseconds Deadline() const;
  const Counters& Totals() const { return totals_; }
  std::size_t Tracked() const { return track_.size(); }

  static constexpr std::chrono::milliseconds kReorderWait{4};
  static constexpr std::chrono::milliseconds kMaxDeadline{450};  // the agent keeps 500 ms
  static constexpr std::uint32_t kMaxGap = 256;  // ids ahead of the next frame taken as a gap

 private:
  struct Track {
    Clock::time_point firstSeen{};
    Clock::time_point lastNack{};
    int nacks = 0;
    std::set<std::uint32_t> asked;
    std::optional<ReassembledFrame> ready;
    bool gone = false;  // given up: it only waits for its turn to be passed over
  };
  void giveUp(std::uint32_t id, Track& t, bool picture = true);
  void release();
  void restart(std::uint32_t id);

  const std::uint32_t session_;
  UdpReassembler reassembler_;
  // Every id from next_ to newest_, looked up by id (never walked in order: ids wrap).
  std::map<std::uint32_t, Track> track_;
  std::deque<ReassembledFrame> ready_;
  bool started_ = false;
  std::uint32_t next_ = 0;    // the next frame id to hand on
  std::uint32_t newest_ = 0;
  std::uint32_t rttMs_ = 0;
  bool keyWanted_ = false;
  Clock::time_point lastKey_{};
  bool heard_ = false;
  Clock::time_point lastHeard_{};
  bool silence_ = false;  // the path was silent past the deadline; the next video datagram resyncs
  std::int64_t delayOrigin_ = -1;
  std::vector<std::int32_t> delays_;
  Clock::time_point lastReport_{};
  ReceiverReport interval_;
  Counters totals_;
};

}  // namespace qrc
