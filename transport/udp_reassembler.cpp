#include "transport/udp_reassembler.h"

#include <algorithm>

#include "transport/udp_highway.h"

namespace qrc {
namespace {
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t u16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 8 | p[1];
}
}  // namespace

std::optional<ReassembledFrame> UdpReassembler::Add(std::span<const std::uint8_t> d) {
  if (d.size() < kUDPFragmentHeader || d[0] != 'Q' || d[1] != 'V') return std::nullopt;
  const std::uint8_t kind = d[2];
  if (kind != 1 && kind != 2) return std::nullopt;
  // The sender's data fragments hold at most one payload and its parity exactly one: anything
  // else cannot take part in a repair, whose XOR runs over the parity's length.
  const std::size_t bodySize = d.size() - kUDPFragmentHeader;
  if (kind == 1 ? bodySize > kUDPFragmentPayload : bodySize != kUDPFragmentPayload) {
    return std::nullopt;
  }
  const std::uint32_t id = u32(&d[4]), index = u16(&d[8]), count = u16(&d[10]);
  const std::uint32_t length = u32(&d[12]);
  if (id > newest_) {
    newest_ = id;
    while (!frames_.empty() && frames_.begin()->first + 32 < newest_) {
      frames_.erase(frames_.begin());
      ++lost_;
    }
  }
  if (id + 32 < newest_ || done_.count(id)) return std::nullopt;  // given up, or complete
  while (!done_.empty() && *done_.begin() + 64 < newest_) done_.erase(done_.begin());
  auto& p = frames_[id];
  p.flags = d[3];
  p.count = count;
  p.length = length;
  std::vector<std::uint8_t> body(d.begin() + kUDPFragmentHeader, d.end());
  (kind == 1 ? p.data : p.parity)[index] = std::move(body);
  return tryComplete(id, p);
}

std::optional<ReassembledFrame> UdpReassembler::tryComplete(std::uint32_t id, Partial& p) {
  ReassembledFrame out{id, p.flags, {}, 0};  // repairs are counted in `p` until complete
  const std::uint32_t groups = (p.count + kUDPParityGroup - 1) / kUDPParityGroup;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const std::uint32_t first = g * kUDPParityGroup;
    const std::uint32_t last = std::min<std::uint32_t>(first + kUDPParityGroup, p.count);
    std::vector<std::uint32_t> missing;
    for (std::uint32_t i = first; i < last; ++i) {
      if (!p.data.count(i)) missing.push_back(i);
    }
    if (missing.empty()) continue;
    if (missing.size() > 1 || !p.parity.count(g)) return std::nullopt;
    std::vector<std::uint8_t> rebuilt = p.parity[g];
    for (std::uint32_t i = first; i < last; ++i) {
      if (i == missing[0]) continue;
      const auto& frag = p.data[i];
      for (std::size_t k = 0; k < frag.size(); ++k) rebuilt[k] ^= frag[k];
    }
    const std::size_t len =
        std::min<std::size_t>(kUDPFragmentPayload, p.length - missing[0] * kUDPFragmentPayload);
    rebuilt.resize(len);
    p.data[missing[0]] = std::move(rebuilt);
    ++p.repaired;
  }
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const auto& frag = p.data[i];
    out.bytes.insert(out.bytes.end(), frag.begin(), frag.end());
  }
  out.repaired = p.repaired;
  const bool whole = out.bytes.size() == p.length;
  frames_.erase(id);  // `p` is gone from here on
  done_.insert(id);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace qrc
