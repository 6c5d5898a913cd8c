#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace qrc {

// One media packet in one allocation: an 8-byte header slot in front of the payload, so the
// capture path writes the payload once and the packet header goes in place in front of it;
// the WebSocket and UDP senders then take header and payload as one contiguous span.
class MediaBuffer {
 public:
  static constexpr std::size_t kHeaderSize = 8;

  MediaBuffer() = default;
  // Room for `payloadSize` bytes after the header slot; the bytes are not initialised.
  explicit MediaBuffer(std::size_t payloadSize)
      : data_(std::make_unique_for_overwrite<std::uint8_t[]>(kHeaderSize + payloadSize)),
        size_(payloadSize) {}

  static MediaBuffer CopyOf(std::span<const std::uint8_t> payload) {
    MediaBuffer b(payload.size());
    if (!payload.empty()) std::memcpy(b.data_.get() + kHeaderSize, payload.data(), payload.size());
    return b;
  }

  std::uint8_t* Payload() { return data_.get() + kHeaderSize; }
  const std::uint8_t* Payload() const { return data_.get() + kHeaderSize; }
  std::size_t PayloadSize() const { return size_; }
  std::span<const std::uint8_t> PayloadSpan() const { return {Payload(), size_}; }

  std::uint8_t* Header() { return data_.get(); }
  // Header slot and payload together: the packet as it goes on the wire.
  std::span<const std::uint8_t> Packet() const { return {data_.get(), kHeaderSize + size_}; }

  bool Empty() const { return !data_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace qrc
