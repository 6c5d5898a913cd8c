#include "viewer/view_stats.h"

#include <algorithm>

namespace qrc {

int stampDelayMs(std::int64_t arrivedUnixMs, std::uint16_t stamp) {
  const int d = static_cast<int>((arrivedUnixMs - stamp) & 0xFFFF);
  return d >= 0x8000 ? d - 0x10000 : d;
}

bool PictureStats::Add(std::uint32_t seq, bool key, std::int64_t arrivedMs, int delayMs) {
  ++interval_.pictures;
  ++total_.pictures;
  interval_.keys += key;
  total_.keys += key;
  delays_.push_back(delayMs);
  if (!started_) {
    started_ = true;
    intact_ = key;
  } else {
    // Serial number order: the 32-bit sequence wraps.
    const std::uint32_t ahead = seq - newest_;
    if (ahead == 0 || ahead >= 0x80000000u) return false;  // late or repeated
    if (ahead > 1) intact_ = false;  // pictures missing: the reference chain is broken
    if (key) intact_ = true;
  }
  newest_ = seq;
  if (!intact_) return false;
  ++interval_.decodable;
  ++total_.decodable;
  if (anyDecodable_) {
    const std::int64_t gap = arrivedMs - lastDecodableMs_;
    interval_.freezeMs = std::max(interval_.freezeMs, gap);
    total_.freezeMs = std::max(total_.freezeMs, gap);
  }
  anyDecodable_ = true;
  lastDecodableMs_ = arrivedMs;
  return true;
}

PictureStats::Figures PictureStats::TakeInterval(std::int64_t nowMs) {
  Figures f = interval_;
  if (anyDecodable_) f.freezeMs = std::max(f.freezeMs, nowMs - lastDecodableMs_);
  if (!delays_.empty()) {
    std::sort(delays_.begin(), delays_.end());
    f.delayP50 = delays_[delays_.size() / 2];
    f.delayP99 = delays_[std::min(delays_.size() - 1, delays_.size() * 99 / 100)];
  }
  interval_ = {};
  delays_.clear();
  return f;
}

PictureStats::Figures PictureStats::Total(std::int64_t nowMs) const {
  Figures f = total_;
  if (anyDecodable_) f.freezeMs = std::max(f.freezeMs, nowMs - lastDecodableMs_);
  return f;
}

bool KeyPictureAsker::ShouldAsk(bool broken, std::int64_t nowMs) {
  if (!broken) {
    asked_ = false;  // the next break asks at once
    return false;
  }
  if (asked_ && nowMs - lastMs_ < everyMs_) return false;
  asked_ = true;
  lastMs_ = nowMs;
  return true;
}

}  // namespace qrc
