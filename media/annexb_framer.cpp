#include "media/annexb_framer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.h"

namespace qrc {
namespace {

constexpr std::size_t kMaxArrivals = 32;

// Records the start codes whose final 01 byte lies in [from, n). This gives exactly the
// result of a byte-by-byte scan (i from 0 while i + 3 < n: 00 00 01 -> length 3, advance 3;
// 00 00 00 01 -> length 4, advance 4; else advance 1), found with memchr for the 01 bytes:
// a 01 preceded by two zeros ends a 4-byte code when a third zero precedes them, else a
// 3-byte code, which that scan only reaches while at least one byte follows it.
// Returns where a later scan of a longer buffer must resume.
std::size_t scanStartCodes(const std::uint8_t* b, std::size_t n, std::size_t from,
                           std::vector<StartCode>& out) {
  std::size_t p = from < 2 ? 2 : from;
  while (p < n) {
    const void* hit = std::memchr(b + p, 1, n - p);
    if (!hit) break;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b);
    if (b[p - 1] == 0 && b[p - 2] == 0) {
      if (p >= 3 && b[p - 3] == 0) {
        out.push_back({p - 3, 4});
      } else if (p + 1 < n) {
        out.push_back({p - 2, 3});
      } else {
        return p;  // 00 00 01 at the very end: decided once a byte follows
      }
    }
    ++p;
  }
  return n;
}

}  // namespace

std::vector<StartCode> FindStartCodes(std::span<const std::uint8_t> data) {
  std::vector<StartCode> out;
  scanStartCodes(data.data(), data.size(), 0, out);
  return out;
}

annexBFramer::NalClass annexBFramer::classify(std::uint8_t header) const {
  if (hevc_) {
    const int t = (header >> 1) & 0x3F;
    if (t == 35) return NalClass::kDelimiter;
    if (t >= 32 && t <= 34) return NalClass::kParameterSet;
    if (t == 19 || t == 20 || t == 21) return NalClass::kKeyPicture;
    if (t <= 31) return NalClass::kPicture;
    return NalClass::kOther;
  }
  const int t = header & 0x1F;
  if (t == 9) return NalClass::kDelimiter;
  if (t == 7 || t == 8) return NalClass::kParameterSet;
  if (t == 5) return NalClass::kKeyPicture;
  if (t >= 1 && t <= 4) return NalClass::kPicture;
  return NalClass::kOther;
}

bool annexBFramer::firstSliceOfPicture(std::size_t headerAt, std::size_t end) const {
  // H.264: ue(v) first_mb_in_slice is 0 exactly when its first bit is 1. HEVC: the first bit
  // after the two-byte header is first_slice_segment_in_pic_flag.
  const std::size_t at = headerAt + (hevc_ ? 2 : 1);
  if (at >= end) return true;
  return (pending_[at] & 0x80) != 0;
}

std::int64_t annexBFramer::stampAt(std::size_t offset) const {
  for (const auto& [end, stamp] : arrivals_) {
    if (offset < end) return stamp;
  }
  return arrivals_.empty() ? 0 : arrivals_.back().second;
}

void annexBFramer::closeUnit(const EmitFunc& emit) {
  if (!hasPicture_ || unit_.empty()) return;
  emitStamp_ = unitLastStamp_;
  emit(MediaBuffer::CopyOf(unit_), isKey_);
  unit_.clear();
  hasPicture_ = false;
  isKey_ = false;
}

bool annexBFramer::parameterSetChanged(int type, std::span<const std::uint8_t> body) {
  // Trailing zero bytes belong to the byte stream, not to the parameter set.
  while (!body.empty() && body.back() == 0) body = body.first(body.size() - 1);
  for (auto& [t, last] : paramSets_) {
    if (t != type) continue;
    if (std::equal(body.begin(), body.end(), last.begin(), last.end())) return false;
    last.assign(body.begin(), body.end());
    return true;
  }
  paramSets_.emplace_back(type, std::vector<std::uint8_t>(body.begin(), body.end()));
  return false;
}

void annexBFramer::closeUnitAtPicture(const EmitFunc& emit) {
  if (!hasPicture_) return;
  emitStamp_ = pictureStamp_;
  emit(MediaBuffer::CopyOf({unit_.data(), pictureEnd_}), isKey_);
  unit_.erase(unit_.begin(), unit_.begin() + static_cast<std::ptrdiff_t>(pictureEnd_));
  hasPicture_ = false;
  isKey_ = false;
}

void annexBFramer::dropPending() {
  LogLine("[Session] video stream: dropped " + std::to_string(pending_.size()) +
          " bytes without a start code");
  pending_.clear();
  codes_.clear();
  arrivals_.clear();
  scanFrom_ = 0;
}

void annexBFramer::dropUnit() {
  LogLine("[Session] video stream: dropped " + std::to_string(unit_.size()) +
          " bytes of units without a picture");
  unit_.clear();
  hasPicture_ = false;
  isKey_ = false;
}

void annexBFramer::feed(std::span<const std::uint8_t> piece, const EmitFunc& emit,
                        std::int64_t stamp) {
  pending_.insert(pending_.end(), piece.begin(), piece.end());
  if (!arrivals_.empty() && arrivals_.back().second == stamp) {
    arrivals_.back().first = pending_.size();
  } else {
    // Kept short when the pipe trickles: the oldest bytes take their successor's stamp.
    if (arrivals_.size() >= kMaxArrivals) arrivals_.erase(arrivals_.begin());
    arrivals_.emplace_back(pending_.size(), stamp);
  }
  // Only bytes not yet examined are searched: a long NAL unit arriving in many pieces is
  // scanned once, not once per piece.
  scanFrom_ = scanStartCodes(pending_.data(), pending_.size(), scanFrom_, codes_);
  if (codes_.size() < 2) {
    if (pending_.size() > kMaxPendingBytes) dropPending();
    return;
  }

  for (std::size_t k = 0; k + 1 < codes_.size(); ++k) {
    const std::size_t begin = codes_[k].pos, end = codes_[k + 1].pos;
    const std::size_t headerAt = begin + codes_[k].len;
    if (end <= headerAt) continue;  // a start code directly followed by another
    const auto nal = std::span<const std::uint8_t>(pending_).subspan(begin, end - begin);
    const NalClass cls = classify(pending_[headerAt]);
    switch (cls) {
      case NalClass::kDelimiter:
        closeUnit(emit);
        break;
      case NalClass::kParameterSet: {
        // Parameter sets repeated by a running encoder trail the unit before their picture;
        // different ones mean another encoder took over the output (a ladder's next rung),
        // and its stream starts here: a key unit must not lose its parameter sets to the
        // last picture of the old stream, which a congested viewer may drop.
        const int type = hevc_ ? (pending_[headerAt] >> 1) & 0x3F : pending_[headerAt] & 0x1F;
        if (parameterSetChanged(type, nal.subspan(codes_[k].len))) closeUnitAtPicture(emit);
        unit_.insert(unit_.end(), nal.begin(), nal.end());
        unitLastStamp_ = stampAt(end - 1);
        break;
      }
      case NalClass::kOther:
        unit_.insert(unit_.end(), nal.begin(), nal.end());
        unitLastStamp_ = stampAt(end - 1);
        break;
      case NalClass::kPicture:
      case NalClass::kKeyPicture:
        // A picture coded in several slices is one access unit: only its first slice
        // (first_mb_in_slice 0, or first_slice_segment_in_pic_flag) begins a new one.
        if (firstSliceOfPicture(headerAt, end)) closeUnit(emit);
        unit_.insert(unit_.end(), nal.begin(), nal.end());
        unitLastStamp_ = stampAt(end - 1);
        pictureEnd_ = unit_.size();
        pictureStamp_ = unitLastStamp_;
        hasPicture_ = true;
        if (cls == NalClass::kKeyPicture) isKey_ = true;
        break;
    }
  }

  const StartCode last = codes_.back();
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(last.pos));
  codes_.assign(1, {0, last.len});
  scanFrom_ -= last.pos;
  std::erase_if(arrivals_, [&](const auto& a) { return a.first <= last.pos; });
  for (auto& a : arrivals_) a.first -= last.pos;
  if (unit_.size() > kMaxPendingBytes) dropUnit();
}

}  // namespace qrc
