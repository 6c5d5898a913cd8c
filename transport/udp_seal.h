#pragma once

// Sealed UDP datagrams: AES-256-GCM under a per-session key that only ever travels over TLS.
// A sealed datagram is `prefix || sequence (8 bytes, big-endian) || ciphertext || tag (16)`:
// the prefix (whatever a receiver needs in the clear to route the datagram, such as a session
// id) is authenticated but not encrypted, the sequence is the nonce's counter, and a receiver
// keeps a window of the sequences it took, so a datagram replayed, or forged (any bit changed),
// is dropped and counted. Each direction has its own nonce space, split in two lanes by the
// sequence's top bit (one per sending thread of a direction): the same key never meets the same
// nonce twice as long as no lane sends 2^63 datagrams.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qrc {

struct UdpSealKey {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 4> salt{};
  // A fresh random key; nullopt when the random source fails.
  static std::optional<UdpSealKey> Random();
  // As sent in "hello": base64url without padding of key || salt (48 characters).
  std::string Encode() const;
  static std::optional<UdpSealKey> Decode(std::string_view text);
};

enum class SealDirection : std::uint8_t { kToViewer = 0, kToAgent = 1 };

inline constexpr std::size_t kSealSequenceBytes = 8;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kSealSequenceBytes + kSealTagBytes;

// The sending half: one per direction and lane, used by one thread (the socket's writer).
class UdpSealer {
 public:
  // `lane` 0 or 1: two sealers of one direction (on two threads) must take different lanes.
  UdpSealer(const UdpSealKey& key, SealDirection direction, unsigned lane = 0);
  ~UdpSealer();
  UdpSealer(const UdpSealer&) = delete;
  UdpSealer& operator=(const UdpSealer&) = delete;

  // Writes prefix || sequence || sealed payload || tag into `out` (resized to fit); false when
  // sealing failed (or the sequence ran out), `out` then empty.
  bool Seal(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
            std::vector<std::uint8_t>& out);
  // The same for a payload in two pieces (`head` then `body`), written into `out` without any
  // allocation; returns the sealed size, 0 when sealing failed or `out` is too small.
  std::size_t SealInto(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> head,
                       std::span<const std::uint8_t> body, std::span<std::uint8_t> out);
  std::uint64_t NextSequence() const { return next_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t next_ = 0;
  std::uint64_t end_ = 0;  // the first sequence past this lane
};

// Which sequences a receiver already took: the highest seen and a window of 1024 below it.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kWidth = 1024;
  // Whether `seq` may still be taken (newer than the window, or in it and not yet seen).
  bool Fresh(std::uint64_t seq) const;
  // Records `seq` as taken (only after it was authenticated).
  void Take(std::uint64_t seq);

 private:
  bool any_ = false;
  std::uint64_t top_ = 0;
  std::array<std::uint64_t, kWidth / 64> bits_{};  // bit (top - seq) set: taken
};

// The receiving half: one per direction, used by one thread (the socket's reader).
class UdpOpener {
 public:
  enum class Result { kOpened, kForged, kReplayed, kShort };
  struct Counts {
    std::uint64_t opened = 0, forged = 0, replayed = 0, shortOnes = 0;
  };

  UdpOpener(const UdpSealKey& key, SealDirection direction);
  ~UdpOpener();
  UdpOpener(const UdpOpener&) = delete;
  UdpOpener& operator=(const UdpOpener&) = delete;

  // `datagram` begins with a prefix of `prefixSize` bytes; on kOpened `payload` holds the
  // plain payload. Anything else changes nothing but the counts.
  Result Open(std::span<const std::uint8_t> datagram, std::size_t prefixSize,
              std::vector<std::uint8_t>& payload);
  // The same into `out` (at least the datagram's size less the prefix and overhead, else
  // kShort), without any allocation; on kOpened `size` is the payload's. On anything else
  // `out` holds nothing of use, and only the counts changed.
  Result OpenInto(std::span<const std::uint8_t> datagram, std::size_t prefixSize,
                  std::span<std::uint8_t> out, std::size_t& size);
  const Counts& Totals() const { return counts_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::array<ReplayWindow, 2> windows_;  // one per lane (the sequence's top bit)
  Counts counts_;
};

}  // namespace qrc
