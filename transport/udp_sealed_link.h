#pragma once

// The datagrams of a session that asked for sealing (`seal=1`, over TLS only): every datagram
// either end would send unsealed (media fragments, parity, resends, acks, echoes and "not
// video" answers to the viewer; keep-alives, NACKs and receiver reports to the agent) leaves
// sealed whole, in one layout for both directions:
//
//   "QVZ" 0x01 | session id u32 | sequence u64 | AES-256-GCM(the unsealed datagram) | tag (16)
//
// The first 8 bytes stay in the clear, so that the agent's demultiplexer finds the session,
// and are authenticated with the sequence; the direction is in the nonce, so a datagram sent
// back where it came from is forged. A receiver opens each datagram before anything reads it:
// one that is forged, replayed, short or unsealed is dropped and counted, and changes nothing.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/udp_seal.h"

namespace qrc {

inline constexpr std::array<std::uint8_t, 4> kSealedMagic = {'Q', 'V', 'Z', 0x01};
inline constexpr std::size_t kSealedPrefix = 8;
// The largest unsealed datagram either end sends: a fragment's header and payload.
inline constexpr std::size_t kSealedMaxInner = 16 + 1320;
inline constexpr std::size_t kSealedMaxDatagram = kSealedPrefix + kSealOverhead + kSealedMaxInner;
// The longest clear prefix of any sealed layout (the KVM link's: "QVK" 'Z' and its 8-byte token).
inline constexpr std::size_t kSealedMaxPrefix = 12;
inline constexpr std::size_t kSealedBuffer = kSealedMaxPrefix + kSealOverhead + kSealedMaxInner;

// Whether `d` has the sealed layout's clear prefix.
bool isSealedDatagram(std::span<const std::uint8_t> d);
// The session id of a datagram that isSealedDatagram.
std::uint32_t sealedSessionOf(std::span<const std::uint8_t> d);

// What a receiver dropped.
struct SealDrops {
  std::uint64_t forged = 0, replayed = 0, shortOnes = 0, unsealed = 0;
  std::uint64_t Total() const { return forged + replayed + shortOnes + unsealed; }
  bool operator==(const SealDrops&) const = default;
};
// "forged=1 replayed=0 short=0 unsealed=2": the counts only, nothing of the key or payloads.
std::string SealDropsText(const SealDrops& d);

// The clear prefix of a session's sealed datagrams.
std::array<std::uint8_t, kSealedPrefix> sealedPrefixOf(std::uint32_t session);

// One sending lane of one end: used by one thread only. Its buffers grow to the largest batch
// once and are reused, so sealing allocates nothing after the first frames.
class SealedSender {
 public:
  SealedSender(const UdpSealKey& key, SealDirection direction, std::uint32_t session,
               unsigned lane);
  // With another layout's clear prefix (at most kSealedMaxPrefix bytes).
  SealedSender(const UdpSealKey& key, SealDirection direction,
               std::span<const std::uint8_t> prefix, unsigned lane);

  // Seals the datagrams of `msgs` (each message's iov, one or two pieces, is the unsealed
  // datagram) into this sender's buffers and points each message at its sealed copy, valid
  // until the next call. False when any could not be sealed: then send none of them.
  bool SealBatch(std::span<mmsghdr> msgs);
  // One datagram; a view of its sealed copy valid until the next call, empty on failure.
  std::span<const std::uint8_t> SealOne(std::span<const std::uint8_t> datagram);

 private:
  UdpSealer sealer_;
  std::array<std::uint8_t, kSealedMaxPrefix> prefix_{};
  std::size_t prefixSize_ = 0;
  std::vector<std::array<std::uint8_t, kSealedBuffer>> bufs_;
  std::vector<iovec> iov_;
  std::array<std::uint8_t, kSealedBuffer> one_{};
};

// The receiving end: used by one thread (the socket's reader), which alone asks for DueLine;
// its counts may be read from any thread.
class SealedReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLogGap{5};

  SealedReceiver(const UdpSealKey& key, SealDirection direction, std::uint32_t session);
  // With another layout's clear prefix: a datagram whose first 4 bytes differ from it is
  // unsealed, one whose rest of the prefix differs is forged.
  SealedReceiver(const UdpSealKey& key, SealDirection direction,
                 std::span<const std::uint8_t> prefix);

  // A datagram that arrived: the unsealed datagram (a view valid until the next call) when it
  // opened, else empty, and the drop is counted. An unsealed datagram counts as "unsealed".
  std::span<const std::uint8_t> Open(std::span<const std::uint8_t> datagram);
  // A datagram for this session that came unsealed by some other way (the demultiplexer's).
  void CountUnsealed() { unsealed_.fetch_add(1, std::memory_order_relaxed); }
  SealDrops Drops() const;
  std::uint64_t Opened() const { return opened_.load(std::memory_order_relaxed); }
  // The drop counts as text when they changed since the last line and the last line is at
  // least kLogGap old (for a log line, at most one per gap); nothing otherwise.
  std::optional<std::string> DueLine(Clock::time_point now);

 private:
  UdpOpener opener_;
  std::array<std::uint8_t, kSealedMaxPrefix> prefix_{};
  std::size_t prefixSize_ = 0;
  std::array<std::uint8_t, kSealedBuffer> plain_{};
  std::atomic<std::uint64_t> forged_{0}, replayed_{0}, short_{0}, unsealed_{0}, opened_{0};
  Clock::time_point lastLine_{};
  std::uint64_t lastTotal_ = 0;
};

// The agent's end of one sealed session: media on the sender's thread (lane 0), every answer
// on the thread that receives for the session (lane 1), and what the viewer sends.
struct AgentSeal {
  AgentSeal(const UdpSealKey& key, std::uint32_t session)
      : media(key, SealDirection::kToViewer, session, 0),
        replies(key, SealDirection::kToViewer, session, 1),
        in(key, SealDirection::kToAgent, session) {}
  SealedSender media;
  SealedSender replies;
  SealedReceiver in;
};

}  // namespace qrc
