#pragma once

// The KVM link's wire formats, decoded without I/O (fuzzed): JSON messages, binary frames and
// UDP datagrams from the peer.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace qrc {

// A text message over this many bytes is dropped unparsed: a parsed JSON value takes tens of
// times its text, and no message of the link is anywhere near it (the longest is a clipboard
// of 256 KiB).
inline constexpr std::size_t kKVMMaxTextBytes = 1 << 20;

// A kvm message decoded as one record: a member of the wrong type spoils the whole message.
struct KVMPacket {
  std::string type, edge, clipboard, button, key;
  double pos = 0;
  std::int64_t gen = 0, dx = 0, dy = 0, vk = 0, evdev = 0;
  bool down = false;
  nlohmann::json t;
};
std::optional<KVMPacket> decodeKVMPacket(const nlohmann::json& m);

// A binary frame from the peer (big-endian; the first byte is its kind).
struct KVMBinaryEvent {
  enum Kind : std::uint8_t { kMotion = 1, kButton = 2, kWheel = 3, kKey = 4, kAccumulated = 5 };
  Kind kind = kMotion;
  std::int64_t dx = 0, dy = 0;  // motion
  int button = 0;               // button
  bool down = false;            // button, key
  std::int64_t wheel = 0;       // wheel
  std::int64_t vk = 0, evdev = 0;
  std::uint32_t gen = 0, seq = 0;  // accumulated motion
  std::int32_t x = 0, y = 0;
};
// Nothing for an empty, short or unknown frame.
std::optional<KVMBinaryEvent> decodeKVMBinary(std::span<const std::uint8_t> f);

// A UDP datagram of the link: prefix "QVK", kind, token, and for motion the generation,
// sequence and position.
struct KVMDatagram {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 8> token{};
  std::uint32_t gen = 0, seq = 0;
  std::int32_t x = 0, y = 0;
};
std::optional<KVMDatagram> ParseKVMDatagram(std::span<const std::uint8_t> d);
// The 12-byte answer to a probe ('A') or a ping ('P').
std::array<std::uint8_t, 12> kvmDatagramReply(std::uint8_t kind,
                                              const std::array<std::uint8_t, 8>& token);

// The token as 16 lower-case hexadecimal digits.
std::string kvmHexToken(const std::array<std::uint8_t, 8>& t);

}  // namespace qrc
