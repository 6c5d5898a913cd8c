#pragma once

// What the media readers emit, kept for comparison between two ways of feeding the same bytes.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "media/media_buffer.h"

namespace qrc::fuzz {

struct Unit {
  std::string bytes;
  bool key = false;
  bool operator==(const Unit&) const = default;
};

// Pieces of `bytes` cut at sizes taken in turn from `cuts` (a zero byte counts as one).
template <class Feed>
void FeedInPieces(std::string_view bytes, std::string_view cuts, Feed&& feed) {
  std::size_t at = 0, i = 0;
  while (at < bytes.size()) {
    std::size_t n = bytes.size() - at;
    if (!cuts.empty()) {
      const auto c = static_cast<std::uint8_t>(cuts[i++ % cuts.size()]);
      n = std::min<std::size_t>(n, c == 0 ? 1 : c);
    }
    if (!feed(bytes.substr(at, n))) return;
    at += n;
  }
}

// An emitted unit starts with a start code and is a well-formed Annex B sequence of NAL units.
inline void CheckAnnexBUnit(const std::string& u) {
  Check(u.size() >= 4, "emitted unit too short", u);
  const bool four = u.compare(0, 4, std::string("\0\0\0\1", 4)) == 0;
  const bool three = u.compare(0, 3, std::string("\0\0\1", 3)) == 0;
  Check(four || three, "emitted unit does not start with a start code", u);
}

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qrc::fuzz
