#pragma once

#include <cstddef>
#include <cstdint>

namespace qrc {

// The unsigned number in the `n` bytes at `p`, most significant first (n at most 8): lengths,
// sequence numbers and coordinates of the wire formats. The caller has checked that the bytes
// are there.
constexpr std::uint64_t ReadBigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

constexpr std::uint16_t ReadBigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(ReadBigEndian(p, 2));
}

constexpr std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(ReadBigEndian(p, 4));
}

// The low `n` bytes of `v` at `p`, most significant first (n at most 8); the caller has room.
constexpr void WriteBigEndian(std::uint8_t* p, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i > 0; --i, v >>= 8) p[i - 1] = static_cast<std::uint8_t>(v);
}

constexpr void WriteBigEndian16(std::uint8_t* p, std::uint16_t v) { WriteBigEndian(p, v, 2); }

constexpr void WriteBigEndian32(std::uint8_t* p, std::uint32_t v) { WriteBigEndian(p, v, 4); }

}  // namespace qrc
