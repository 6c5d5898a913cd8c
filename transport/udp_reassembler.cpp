#include "transport/udp_reassembler.h"

#include <algorithm>

#include "base/big_endian.h"
#include "transport/udp_highway.h"
#include "transport/udp_repair.h"

namespace qrc {
namespace {
std::int64_t distance(std::uint32_t a, std::uint32_t b) {
  return std::int64_t{a} - std::int64_t{b};
}
}  // namespace

// Whether `id` belongs to the stream as it runs; a long enough run of far ids close to each
// other starts the stream anew at them.
bool UdpReassembler::inStream(std::uint32_t id) {
  const std::int64_t d = distance(id, newest_);
  if (d <= kFarJump && d >= -std::int64_t{kFarJump}) {
    farRun_ = 0;
    return true;
  }
  const std::int64_t fromRun = distance(id, farID_);
  if (farRun_ > 0 && fromRun <= kWindow && fromRun >= -std::int64_t{kWindow}) {
    ++farRun_;
    farID_ = std::max(farID_, id);
  } else {
    farRun_ = 1;
    farID_ = id;
  }
  if (farRun_ < kResyncRun) return false;
  // The stream really moved: what was pending belongs to the old one.
  lost_ += frames_.size();
  frames_.clear();
  done_.clear();
  buffered_ = 0;
  newest_ = farID_;
  farRun_ = 0;
  return true;
}

void UdpReassembler::dropOldest() {
  auto it = frames_.begin();
  buffered_ -= it->second.bytes;
  frames_.erase(it);
  ++lost_;
}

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
  const std::uint32_t id = ReadBigEndian32(&d[4]), index = ReadBigEndian16(&d[8]),
                      count = ReadBigEndian16(&d[10]);
  const std::uint32_t length = ReadBigEndian32(&d[12]);
  // No frame larger than the sender ever sends, no fragment outside its frame.
  const std::size_t group = parityGroupOf(d[3]);
  const std::uint32_t groups = group ? static_cast<std::uint32_t>((count + group - 1) / group) : 0;
  if (count == 0 || count > kUDPMaxFragments || length > count * kUDPFragmentPayload ||
      (kind == 1 ? index >= count : index >= groups)) {
    return std::nullopt;
  }
  if (!inStream(id)) return std::nullopt;
  if (id > newest_) {
    newest_ = id;
    while (!frames_.empty() && distance(newest_, frames_.begin()->first) > kWindow) dropOldest();
  }
  if (distance(newest_, id) > kWindow || done_.count(id)) return std::nullopt;  // given up, done
  while (!done_.empty() && distance(newest_, *done_.begin()) > 2 * kWindow) {
    done_.erase(done_.begin());
  }
  auto found = frames_.find(id);
  if (found != frames_.end()) {
    // Fragments of one frame all tell the same shape; one that tells another starts the frame
    // anew, so that a forged fragment sent ahead of a frame cannot shut its real ones out.
    const Partial& q = found->second;
    if (q.count != count || q.length != length || q.flags != d[3]) {
      buffered_ -= q.bytes;
      frames_.erase(found);
    }
  }
  // Room for this fragment within the byte budget, taken from the oldest other frames.
  while (buffered_ + bodySize > kMaxBufferedBytes && !frames_.empty() &&
         frames_.begin()->first != id) {
    dropOldest();
  }
  if (buffered_ + bodySize > kMaxBufferedBytes) return std::nullopt;
  auto& p = frames_[id];
  p.flags = d[3];
  p.count = count;
  p.length = length;
  p.highest = std::max<std::uint32_t>(
      p.highest, kind == 1 ? index
                           : std::min<std::uint32_t>(static_cast<std::uint32_t>((index + 1) * group),
                                                     count) - 1);
  auto& slot = (kind == 1 ? p.data : p.parity)[index];
  p.bytes -= slot.size();
  buffered_ -= slot.size();
  slot.assign(d.begin() + kUDPFragmentHeader, d.end());
  p.bytes += bodySize;
  buffered_ += bodySize;
  return tryComplete(id, p);
}

std::optional<ReassembledFrame> UdpReassembler::tryComplete(std::uint32_t id, Partial& p) {
  ReassembledFrame out{id, p.flags, {}, 0};  // repairs are counted in `p` until complete
  // Without parity the frame is one group that nothing can repair.
  const std::uint32_t group = static_cast<std::uint32_t>(parityGroupOf(p.flags));
  const std::uint32_t size = group ? group : p.count;
  const std::uint32_t groups = (p.count + size - 1) / size;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const std::uint32_t first = g * size;
    const std::uint32_t last = std::min<std::uint32_t>(first + size, p.count);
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
    const std::size_t at = std::size_t{missing[0]} * kUDPFragmentPayload;
    const std::size_t len = p.length > at ? std::min(kUDPFragmentPayload, p.length - at) : 0;
    rebuilt.resize(len);
    p.bytes += len;
    buffered_ += len;
    p.data[missing[0]] = std::move(rebuilt);
    ++p.repaired;
  }
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const auto& frag = p.data[i];
    out.bytes.insert(out.bytes.end(), frag.begin(), frag.end());
  }
  out.repaired = p.repaired;
  const bool whole = out.bytes.size() == p.length;
  buffered_ -= p.bytes;
  frames_.erase(id);  // `p` is gone from here on
  done_.insert(id);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<UdpReassembler::Pending> UdpReassembler::Missing(
    std::uint32_t id, std::vector<std::uint32_t>& missing) const {
  missing.clear();
  const auto it = frames_.find(id);
  if (it == frames_.end()) return std::nullopt;
  const Partial& p = it->second;
  const std::uint32_t group = static_cast<std::uint32_t>(parityGroupOf(p.flags));
  const std::uint32_t size = group ? group : p.count;
  for (std::uint32_t first = 0, g = 0; first < p.count; first += size, ++g) {
    const std::uint32_t last = std::min<std::uint32_t>(first + size, p.count);
    const std::size_t before = missing.size();
    for (std::uint32_t i = first; i < last; ++i) {
      if (!p.data.count(i)) missing.push_back(i);
    }
    if (group && missing.size() > before && p.parity.count(g)) missing.pop_back();
  }
  return Pending{p.flags, p.count, p.highest};
}

void UdpReassembler::Forget(std::uint32_t id) {
  if (auto it = frames_.find(id); it != frames_.end()) {
    buffered_ -= it->second.bytes;
    frames_.erase(it);
  }
  done_.insert(id);
}

}  // namespace qrc
