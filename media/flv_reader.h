#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/status.h"
#include "media/media_buffer.h"

namespace qrc {

// Reads H.264 out of an FLV byte stream, fed in pieces of any size. FLV delimits every packet
// with its size, so an access unit leaves as soon as its last byte is read, with no wait for
// the next one (which is what an Annex B stream needs). Units come out as the Annex B framer
// makes them: start codes, access unit delimiters dropped, the sequence header's parameter
// sets leading each key picture that does not carry its own. Audio and script tags are
// skipped. Malformed input is an error that ends the reader: nothing more is emitted.
// One reader per encoder process; not thread-safe.
class FlvAvcReader {
 public:
  using EmitFunc = std::function<void(MediaBuffer unit, bool key)>;

  // The tag size field has 24 bits: a tag is never larger, so neither is the buffered input.
  static constexpr std::size_t kMaxTagBytes = 11 + (1u << 24) - 1 + 4;

  // Fails once the input was malformed, with what was wrong ("flv: ..."), and from then on
  // with that same error. `stamp` says when the piece was read; it only feeds unitStamp().
  Status feed(std::span<const std::uint8_t> piece, const EmitFunc& emit, std::int64_t stamp = 0);
  // At the end of the input: fails when it ended inside the header or a tag (or was
  // malformed). No input at all is no error: there was just nothing to read.
  Status finish();

  // Inside `emit`: the stamp of the piece that brought the unit's last byte.
  std::int64_t unitStamp() const { return emitStamp_; }

 private:
  // Consumes whole items at the front of `in`; returns the bytes used.
  std::size_t parse(std::span<const std::uint8_t> in, const EmitFunc& emit);
  bool videoTag(std::span<const std::uint8_t> body, const EmitFunc& emit);
  bool sequenceHeader(std::span<const std::uint8_t> rec);
  bool fail(std::string why);  // records the first error; false, for the parser's returns

  bool headerDone_ = false;
  std::vector<std::uint8_t> pending_;  // the start of an item cut by the end of a piece
  std::vector<std::vector<std::uint8_t>> parameterSets_;  // SPS then PPS, from the header
  std::size_t lengthSize_ = 0;  // bytes of each NAL unit's length; 0 before the header
  Status status_;  // the first error; ok until then
  std::int64_t stamp_ = 0;
  std::int64_t emitStamp_ = 0;
};

}  // namespace qrc
