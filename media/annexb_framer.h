#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "media/media_buffer.h"

namespace qrc {

struct StartCode {
  std::size_t pos;
  std::size_t len;  // 3 for 00 00 01, 4 for 00 00 00 01
  bool operator==(const StartCode&) const = default;
};

// Start codes of `data` in increasing position. A 00 00 01 is found only with a byte after it.
std::vector<StartCode> FindStartCodes(std::span<const std::uint8_t> data);

// Cuts an H.264 or HEVC Annex B byte stream, fed in pieces of any size, into access units.
// A unit leaves when the next one begins (its delimiter, or the first slice of its picture),
// so the last unit of a stream is never emitted; the slices of one picture stay together;
// access unit delimiters are dropped. One framer per encoder process, or per output that
// several encoders write one after another (a stream that starts again mid-way: a parameter
// set that differs from the last one of its kind begins a new unit, so the next encoder's
// first key unit carries its own parameter sets); not thread-safe.
class annexBFramer {
 public:
  // The emitted unit is the callee's; its header slot is free for the media packet header.
  using EmitFunc = std::function<void(MediaBuffer unit, bool key)>;

  // Input without a start code for this long is not a video stream: it is dropped.
  static constexpr std::size_t kMaxPendingBytes = 16 << 20;

  explicit annexBFramer(bool hevc) : hevc_(hevc) {}

  // `stamp` says when the piece was read (any clock; 0 when nobody asks): it only feeds
  // unitStamp().
  void feed(std::span<const std::uint8_t> piece, const EmitFunc& emit, std::int64_t stamp = 0);

  // Inside `emit`: the stamp of the piece that brought the emitted unit's last byte, so a
  // caller can tell how long the unit waited for the next one to begin.
  std::int64_t unitStamp() const { return emitStamp_; }

 private:
  enum class NalClass { kDelimiter, kParameterSet, kPicture, kKeyPicture, kOther };
  NalClass classify(std::uint8_t header) const;
  void closeUnit(const EmitFunc& emit);
  bool firstSliceOfPicture(std::size_t headerAt, std::size_t end) const;
  void dropPending();
  void dropUnit();
  std::int64_t stampAt(std::size_t offset) const;

  // True when `body` (a parameter set without its start code) differs from the last one of
  // its type; records it.
  bool parameterSetChanged(int type, std::span<const std::uint8_t> body);
  // Emits the unit up to its last picture; what followed the picture stays for the next one.
  void closeUnitAtPicture(const EmitFunc& emit);

  const bool hevc_;
  std::vector<std::uint8_t> pending_;
  std::vector<StartCode> codes_;  // start codes found in pending_ so far
  std::size_t scanFrom_ = 0;      // where the search for further start codes resumes
  std::vector<std::uint8_t> unit_;
  bool hasPicture_ = false;
  bool isKey_ = false;
  // Where each piece still in pending_ ends, and its stamp: a handful of entries.
  std::vector<std::pair<std::size_t, std::int64_t>> arrivals_;
  std::int64_t unitLastStamp_ = 0;  // stamp of the last byte put into unit_
  std::size_t pictureEnd_ = 0;      // unit_ size after its last picture NAL unit
  std::int64_t pictureStamp_ = 0;   // and the stamp of that unit's last byte
  std::vector<std::pair<int, std::vector<std::uint8_t>>> paramSets_;  // last one per type
  std::int64_t emitStamp_ = 0;
};

}  // namespace qrc
