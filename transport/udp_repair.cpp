/*
 * Packs and unpacks the datagrams of the repair protocol, keeps the sender's recent fragments for
 * resending, and runs the viewer's repair logic. FragmentHistory is filled by BeginFrame and then
 * Add, and answers lookups from a ring of slots. RepairReceiver feeds media datagrams to its
 * reassembler and keeps a Track per awaited frame id. Add and the timer-driven Poll mark tracks
 * ready or gone, and release() then moves whole frames to the queue that Next drains. Loss counts
 * gather in one interval record, which Report sends and resets.
 */
#include "transport/udp_repair.h"

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"
#include "transport/udp_highway.h"

namespace qrc {
namespace {

// The size test comes first, so the letters, the version and the session id in bytes 4..7 can be
// read once this returns true.
bool tagged(std::span<const std::uint8_t> d, char kind) {
  return d.size() >= 8 && d[0] == 'Q' && d[1] == 'V' && d[2] == static_cast<std::uint8_t>(kind) &&
         d[3] == kRepairVersion;
}
// Signed distance from b to a, for ids that wrap.
std::int32_t ahead(std::uint32_t a, std::uint32_t b) {
  // The subtraction wraps modulo 2^32 and the cast restores the sign: a = 2, b = 0xFFFFFFFE gives
  // 4, and swapped gives -4. The sign holds while the ids are less than 2^31 apart.
  return static_cast<std::int32_t>(a - b);
}

}  // namespace

std::size_t parityGroupOf(std::uint8_t flags) {
  // Bits other than 2 and 3 are ignored: flags 0x05 shift to 1, so the group size is 4.
  switch (static_cast<ParityMode>((flags >> 2) & 3)) {
    case ParityMode::kEvery8: return 8;
    case ParityMode::kEvery4: return 4;
    case ParityMode::kEvery2: return 2;
    case ParityMode::kNone: return 0;
  }
  // The mask leaves just the values 0..3, all handled above; this return covers the path the
  // compiler may still see after the switch.
  return 8;
}

std::optional<Nack> ParseNack(std::span<const std::uint8_t> d) {
  // The header size is checked before the count at bytes 8..9 is read.
  if (d.size() < kNackHeaderSize || !tagged(d, 'N')) return std::nullopt;
  const std::size_t n = ReadBigEndian16(&d[8]);
  // The size must match the count exactly, so 3 entries need 10 + 24 = 34 bytes. Together with the
  // upper bound on n this keeps the loop inside both the datagram and the fixed entries array.
  if (n == 0 || n > kMaxNackEntries || d.size() != kNackHeaderSize + n * kNackEntrySize) {
    return std::nullopt;
  }
  Nack out;
  out.session = ReadBigEndian32(&d[4]);
  out.count = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = &d[kNackHeaderSize + i * kNackEntrySize];
    NackEntry& x = out.entries[i];
    x.frame = ReadBigEndian32(e);
    x.first = ReadBigEndian16(e + 4);
    x.mask = ReadBigEndian16(e + 6);
    // The whole-frame form names nothing else; any other index lies inside the largest frame.
    if (x.first == kNackWholeFrame ? x.mask != 0 : x.first >= kUDPMaxFragments) {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::uint8_t> EncodeNack(std::uint32_t session, std::span<const NackEntry> entries) {
  // Entries past the 32nd are left out, so a longer list has to be split by the caller, as Poll
  // does. An empty list gives a datagram that ParseNack refuses.
  const std::size_t n = std::min(entries.size(), kMaxNackEntries);
  std::vector<std::uint8_t> d(kNackHeaderSize + n * kNackEntrySize);
  d[0] = 'Q', d[1] = 'V', d[2] = 'N', d[3] = kRepairVersion;
  WriteBigEndian32(&d[4], session);
  WriteBigEndian16(&d[8], static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* e = &d[kNackHeaderSize + i * kNackEntrySize];
    WriteBigEndian32(e, entries[i].frame);
    WriteBigEndian16(e + 4, entries[i].first);
    WriteBigEndian16(e + 6, entries[i].mask);
  }
  return d;
}

std::optional<ReceiverReport> ParseReport(std::span<const std::uint8_t> d) {
  // The exact size makes every fixed offset below readable. They must stay in step with
  // EncodeReport.
  if (d.size() != kReportSize || !tagged(d, 'R')) return std::nullopt;
  ReceiverReport r;
  r.session = ReadBigEndian32(&d[4]);
  r.viewerMs = ReadBigEndian32(&d[8]);
  r.intervalMs = ReadBigEndian16(&d[12]);
  r.rttMs = ReadBigEndian16(&d[14]);
  r.bytes = ReadBigEndian32(&d[16]);
  r.datagrams = ReadBigEndian32(&d[20]);
  r.expected = ReadBigEndian32(&d[24]);
  r.lostBefore = ReadBigEndian32(&d[28]);
  r.lostAfter = ReadBigEndian32(&d[32]);
  r.delayMs = static_cast<std::int32_t>(ReadBigEndian32(&d[36]));
  r.newestFrame = ReadBigEndian32(&d[40]);
  // Counts that cannot be true of one interval are not a report.
  if (r.intervalMs == 0 || r.lostAfter > r.lostBefore || r.lostBefore > r.expected ||
      r.datagrams > r.bytes) {
    return std::nullopt;
  }
  return r;
}

std::array<std::uint8_t, kReportSize> EncodeReport(const ReceiverReport& r) {
  std::array<std::uint8_t, kReportSize> d{};
  d[0] = 'Q', d[1] = 'V', d[2] = 'R', d[3] = kRepairVersion;
  WriteBigEndian32(&d[4], r.session);
  WriteBigEndian32(&d[8], r.viewerMs);
  WriteBigEndian16(&d[12], r.intervalMs);
  WriteBigEndian16(&d[14], r.rttMs);
  WriteBigEndian32(&d[16], r.bytes);
  WriteBigEndian32(&d[20], r.datagrams);
  WriteBigEndian32(&d[24], r.expected);
  WriteBigEndian32(&d[28], r.lostBefore);
  WriteBigEndian32(&d[32], r.lostAfter);
  // The signed delay travels as its two's complement bits, which ParseReport casts back, so
  // negative delays survive the trip.
  WriteBigEndian32(&d[36], static_cast<std::uint32_t>(r.delayMs));
  WriteBigEndian32(&d[40], r.newestFrame);
  return d;
}

std::array<std::uint8_t, kEchoSize> encodeEcho(std::uint32_t session, std::uint32_t viewerMs) {
  std::array<std::uint8_t, kEchoSize> d{};
  d[0] = 'Q', d[1] = 'V', d[2] = 'E', d[3] = kRepairVersion;
  WriteBigEndian32(&d[4], session);
  WriteBigEndian32(&d[8], viewerMs);
  return d;
}

// An echo for another session is refused like a malformed one, so it cannot feed the round-trip
// estimate.
std::optional<std::uint32_t> ParseEcho(std::span<const std::uint8_t> d, std::uint32_t session) {
  if (d.size() != kEchoSize || !tagged(d, 'E') || ReadBigEndian32(&d[4]) != session) return std::nullopt;
  return ReadBigEndian32(&d[8]);
}

std::array<std::uint8_t, kEchoSize> encodeNotVideo(std::uint32_t session, std::uint32_t frame) {
  // Same layout as an echo, with the frame id in the clock's place. The third letter alone tells
  // them apart, so ParseEcho refuses this datagram and parseNotVideo refuses an echo.
  auto d = encodeEcho(session, frame);
  d[2] = 'S';
  return d;
}

std::optional<std::uint32_t> parseNotVideo(std::span<const std::uint8_t> d, std::uint32_t session) {
  if (d.size() != kEchoSize || !tagged(d, 'S') || ReadBigEndian32(&d[4]) != session) return std::nullopt;
  return ReadBigEndian32(&d[8]);
}

// ---- the agent's history ----

FragmentHistory::FragmentHistory(std::size_t maxBytes, std::chrono::milliseconds maxAge)
    : slots_(std::max<std::size_t>(1, maxBytes / sizeof(Slot))),
      maxAge_(maxAge),
      ring_(new Slot[slots_]),
      frames_(kFrames) {}

// Remembers the sequence number the frame's first slot will get, so fragment i is later sought at
// firstSeq + i. The record of an older frame with the same id modulo 1024 is replaced: frame 1025
// takes the place of frame 1.
void FragmentHistory::BeginFrame(std::uint32_t id, std::uint32_t count, Clock::time_point at) {
  FrameRecord& f = frames_[id % kFrames];
  f = FrameRecord{id, count, written_, at, true};
  current_ = id;
  nextIndex_ = 0;
  recording_ = true;
}

void FragmentHistory::Add(std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> payload) {
  // Nothing is stored before the first BeginFrame, and the size bound keeps both copies inside the
  // slot.
  if (!recording_ || header.size() + payload.size() > kSlotBytes) return;
  Slot& s = ring_[written_ % slots_];
  s.frame = current_;
  s.index = nextIndex_++;
  s.len = static_cast<std::uint32_t>(header.size() + payload.size());
  std::memcpy(s.bytes, header.data(), header.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(s.bytes + header.size(), payload.data(), payload.size());
  ++written_;
}

const FragmentHistory::FrameRecord* FragmentHistory::record(std::uint32_t id,
                                                            Clock::time_point now) const {
  // Ids share records, so the stored id must match. The used flag keeps an untouched record from
  // passing as frame 0.
  const FrameRecord& f = frames_[id % kFrames];
  if (!f.used || f.id != id || now - f.at > maxAge_) return nullptr;
  return &f;
}

std::span<const std::uint8_t> FragmentHistory::Find(std::uint32_t id, std::uint32_t index,
                                                    Clock::time_point now) const {
  const FrameRecord* f = record(id, now);
  if (!f || index >= f->count) return {};
  // With 4 slots and 10 written, sequences 6..9 are still held; 5 was overwritten, since 10 - 5 >
  // 4.
  const std::uint64_t seq = f->firstSeq + index;
  // Not yet written, or written over since.
  if (seq >= written_ || written_ - seq > slots_) return {};
  const Slot& s = ring_[seq % slots_];
  // If fewer datagrams were added than the frame's count, this sequence may belong to a later
  // frame; the slot's own labels catch that.
  if (s.frame != id || s.index != index) return {};
  return {s.bytes, s.len};
}

std::uint32_t FragmentHistory::Count(std::uint32_t id, Clock::time_point now) const {
  const FrameRecord* f = record(id, now);
  // A frame recorded with no fragments also gives 0; Knows tells it from an unknown one.
  return f ? f->count : 0;
}

// ---- the viewer's side ----

std::chrono::milliseconds RepairReceiver::Deadline() const {
  // Room for about three rounds of asking (a NACK or its answer may be lost too), never
  // beyond what the agent keeps.
  const std::uint32_t rtt = rttMs_ ? rttMs_ : 100;
  // An unknown round trip counts as 100 ms and gives 440 ms. A round trip of 10 ms gives 80,
  // raised to 100, and 120 ms gives 520, cut to 450.
  return std::min(kMaxDeadline, std::chrono::milliseconds(std::max<std::uint32_t>(100, 4 * rtt + 40)));
}

// Leaves newest_ without a track of its own; Add creates that track right after calling this.
void RepairReceiver::restart(std::uint32_t id) {
  track_.clear();  // what is in ready_ was whole and in order: it stays
  next_ = id;
  newest_ = id;
  started_ = true;
}

void RepairReceiver::Add(std::span<const std::uint8_t> d, Clock::time_point now,
                         std::int64_t unixMs) {
  // Measured before lastHeard_ moves, and against datagrams of any kind. The flag outlives echoes
  // and late fragments, and is cleared by the first media datagram that is not behind next_.
  if (heard_ && now - lastHeard_ > Deadline()) silence_ = true;
  heard_ = true;
  lastHeard_ = now;
  if (auto echoed = ParseEcho(d, session_)) {
    // Unsigned arithmetic survives the wrap of the 32-bit clock, provided the viewerMs given to
    // Report comes from the same clock as unixMs. An echo that seems to come from the future turns
    // into a huge sample and fails the bound below.
    const std::uint32_t sample = static_cast<std::uint32_t>(unixMs) - *echoed;
    // Each new sample weighs one eighth, rounded: 40 ms and a sample of 80 give 364 / 8 = 45. The
    // first sample is raised to at least 1 because 0 stands for no estimate.
    if (sample < 10000) rttMs_ = rttMs_ ? (7 * rttMs_ + sample + 4) / 8 : std::max<std::uint32_t>(sample, 1);
    return;
  }
  if (auto frame = parseNotVideo(d, session_)) {
    // Audio lost whole: nothing to wait for, and no picture broken.
    if (auto it = track_.find(*frame); it != track_.end() && !it->second.ready && !it->second.gone) {
      std::vector<std::uint32_t> missing;
      if (!reassembler_.Missing(*frame, missing)) giveUp(*frame, it->second, false);
    }
    release();
    return;
  }
  if (d.size() < kUDPFragmentHeader || d[0] != 'Q' || d[1] != 'V' || (d[2] != 1 && d[2] != 2)) {
    return;
  }
  // Counted before the late and duplicate checks, so the report shows what the path delivered,
  // useful or not.
  ++interval_.datagrams;
  interval_.bytes += static_cast<std::uint32_t>(d.size());
  const std::uint32_t id = ReadBigEndian32(&d[4]);
  if (!started_) restart(id);
  const std::int32_t from = ahead(id, next_);
  if (from < 0) return;  // handed on or given up already
  // A datagram of the very frame awaited next means the silence hid no earlier frame, so it clears
  // the flag without a resync.
  const bool resync = silence_ && from > 0;
  silence_ = false;
  if (static_cast<std::uint32_t>(from) > kMaxGap || resync) {
    // Far ahead: the stream started anew (or the agent's ids jumped); what was pending is lost.
    // After a silence the same holds: what it hid was sent a deadline ago or more, and
    // waiting for it would only hold back the key picture that mends the stream.
    for (auto& [tid, t] : track_) {
      // Done before restart() clears the tracks, so the abandoned frames still enter the loss
      // counts.
      if (!t.ready && !t.gone) giveUp(tid, t);
    }
    restart(id);
    // The silence may have hidden frames that were never tracked, so giveUp alone might not have
    // asked for a key picture.
    if (resync) keyWanted_ = true;
  }
  // Every id between the newest and this one is a frame not seen yet: tracked from now.
  if (ahead(id, newest_) > 0) {
    // With newest_ at 10 and id 13, this tracks 11 and 12, and 13 follows below. Without these
    // tracks the skipped frames would never be asked for or given up, and release() would stop at
    // 11 for good.
    for (std::uint32_t k = newest_ + 1; k != id; ++k) track_.try_emplace(k).first->second.firstSeen = now;
    newest_ = id;
  }
  auto [it, fresh] = track_.try_emplace(id);
  if (fresh) it->second.firstSeen = now;
  Track& t = it->second;
  if (t.ready || t.gone) return;
  auto f = reassembler_.Add(d);
  if (!f) return;
  totals_.byParity += static_cast<std::uint64_t>(f->repaired);
  if (!t.asked.empty()) {
    totals_.byResend += t.asked.size();
  } else if (!(f->flags & 1) && f->bytes.size() >= 8 && f->bytes[0] == 'H') {
    // The one-way delay, from frames that no resend held up.
    const std::int64_t raw = (unixMs - ReadBigEndian16(&f->bytes[6])) & 0xFFFF;
    // The first sample becomes the origin. The 16-bit cast mends the clock's wrap: origin 65530
    // and raw 4 differ by -65526, which becomes 10.
    if (delayOrigin_ < 0) delayOrigin_ = raw;
    if (delays_.size() < 1024) delays_.push_back(static_cast<std::int16_t>(raw - delayOrigin_));
  }
  const std::uint32_t count = (f->bytes.size() + kUDPFragmentPayload - 1) / kUDPFragmentPayload;
  interval_.expected += count;
  // A fragment may be both asked for and rebuilt from parity, so the sum is capped: 2 repaired and
  // 4 asked of 5 count as 5 lost.
  interval_.lostBefore += std::min<std::uint32_t>(
      count, static_cast<std::uint32_t>(f->repaired) + static_cast<std::uint32_t>(t.asked.size()));
  t.ready = std::move(*f);
  release();
}

// Books the loss and marks the track gone but does not erase it, so callers may do this while
// walking track_; release() erases it later. Missing must run before Forget drops the fragments it
// looks at. A frame with nothing held counts as one fragment, expected and lost. With 10
// fragments, 2 missing and 2 asked for, expected grows by 10, lostBefore by 4 and lostAfter by 2.
void RepairReceiver::giveUp(std::uint32_t id, Track& t, bool picture) {
  std::vector<std::uint32_t> missing;
  const auto pending = reassembler_.Missing(id, missing);
  reassembler_.Forget(id);
  const std::uint32_t count = pending ? pending->count : 1;
  const std::uint32_t lost = pending ? std::max<std::uint32_t>(1, static_cast<std::uint32_t>(missing.size())) : 1;
  interval_.expected += count;
  interval_.lostBefore += std::min(count, lost + static_cast<std::uint32_t>(t.asked.size()));
  interval_.lostAfter += std::min(count, lost);
  ++totals_.givenUp;
  t.gone = true;
  // Audio loses a chunk; a picture breaks the chain until the next key picture.
  if (picture && (!pending || !(pending->flags & 1))) keyWanted_ = true;
}

// Stops at the first id still pending. With 7 pending and 8 ready nothing moves; once 7 is gone it
// is skipped, 8 is queued and next_ becomes 9.
void RepairReceiver::release() {
  for (;;) {
    auto it = track_.find(next_);
    if (it == track_.end() || !(it->second.ready || it->second.gone)) return;
    if (it->second.ready) {
      ready_.push_back(std::move(*it->second.ready));
      ++totals_.frames;
    }
    track_.erase(it);
    ++next_;
  }
}

std::vector<std::vector<std::uint8_t>> RepairReceiver::Poll(Clock::time_point now) {
  std::vector<std::vector<std::uint8_t>> out;
  if (!started_) return out;
  const auto deadline = Deadline();
  // Slightly more than one round trip, so an answer under way is not asked for twice: 80 ms gives
  // 85, and no estimate gives 55.
  const auto again = std::chrono::milliseconds(std::max<std::uint32_t>(rttMs_ ? rttMs_ : 50, 5) + 5);
  std::vector<NackEntry> entries;
  std::vector<std::uint32_t> missing;
  for (auto it = track_.begin(); it != track_.end();) {
    const std::uint32_t id = it->first;
    Track& t = it->second;
    if (t.ready || t.gone) {
      ++it;
      continue;
    }
    if (now - t.firstSeen > deadline) {
      giveUp(id, t);
      ++it;
      continue;
    }
    const bool due = t.nacks == 0 ? now - t.firstSeen >= kReorderWait : now - t.lastNack >= again;
    // A frame still arriving is not a gap: only what lies behind a later fragment (or a later
    // frame) is.
    const bool laterFrame = ahead(newest_, id) > 0;
    if (!due) {
      ++it;
      continue;
    }
    const auto pending = reassembler_.Missing(id, missing);
    if (pending && (pending->flags & 1)) {
      // Audio is not kept for resending: once its parity had its chance, it holds nothing up.
      if (laterFrame) giveUp(id, t, false);
      ++it;
      continue;
    }
    // Lets the code below see whether this frame added entries. If not, its NACK timer stays as it
    // was and the next Poll looks again.
    const std::size_t before = entries.size();
    if (!pending) {
      if (laterFrame) entries.push_back({id, kNackWholeFrame, 0});
    } else {
      for (std::size_t i = 0; i < missing.size();) {
        const std::uint32_t first = missing[i];
        // In the newest frame, fragments past the highest one seen may still be on their way.
        // Stopping here relies on the missing list being in ascending order.
        if (!laterFrame && first > pending->highest) break;
        NackEntry e{id, static_cast<std::uint16_t>(first), 0};
        t.asked.insert(first);
        ++i;
        // Missing 3, 5, 19 and 20 make two entries: first 3 with bits 1 and 15 set (mask 0x8002),
        // then first 20, which lies 17 away and no longer fits the mask.
        while (i < missing.size() && missing[i] - first <= 16 &&
               (laterFrame || missing[i] <= pending->highest)) {
          e.mask = static_cast<std::uint16_t>(e.mask | (1u << (missing[i] - first - 1)));
          t.asked.insert(missing[i]);
          ++i;
        }
        entries.push_back(e);
      }
    }
    if (entries.size() > before) {
      t.lastNack = now;
      ++t.nacks;
    }
    ++it;
  }
  // At most 4 datagrams of 32 entries leave per call; 70 entries go out as 32, 32 and 6.
  for (std::size_t i = 0; i < entries.size() && out.size() < 4; i += kMaxNackEntries) {
    const std::size_t n = std::min(kMaxNackEntries, entries.size() - i);
    out.push_back(EncodeNack(session_, std::span(entries).subspan(i, n)));
    ++totals_.nacks;
  }
  release();  // frames given up no longer hold back the ones behind them
  return out;
}

std::optional<ReassembledFrame> RepairReceiver::Next() {
  if (ready_.empty()) return std::nullopt;
  ReassembledFrame f = std::move(ready_.front());
  ready_.pop_front();
  return f;
}

std::array<std::uint8_t, kReportSize> RepairReceiver::Report(Clock::time_point now,
                                                            std::uint32_t viewerMs) {
  ReceiverReport r = interval_;
  r.session = session_;
  r.viewerMs = viewerMs;
  // The first report has no predecessor to measure from, so a nominal 250 ms is used.
  const auto span = lastReport_ == Clock::time_point{}
                        ? std::chrono::milliseconds(250)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(now - lastReport_);
  // ParseReport refuses an interval of 0, and the upper bound fits the 16-bit field.
  r.intervalMs = static_cast<std::uint16_t>(std::clamp<std::int64_t>(span.count(), 1, 60000));
  r.rttMs = static_cast<std::uint16_t>(std::min<std::uint32_t>(rttMs_, 60000));
  r.newestFrame = newest_;
  r.lostBefore = std::min(r.lostBefore, r.expected);
  r.lostAfter = std::min(r.lostAfter, r.lostBefore);
  // Takes the middle value without a full sort: 5, 1, 9, 3 gives 5, the upper of the two middle
  // ones. With no samples the delay stays kUnknownDelay.
  if (!delays_.empty()) {
    std::nth_element(delays_.begin(), delays_.begin() + static_cast<std::ptrdiff_t>(delays_.size() / 2),
                     delays_.end());
    r.delayMs = delays_[delays_.size() / 2];
  }
  // The samples and interval counts start afresh, while delayOrigin_ stays, so delays in
  // successive reports share one origin.
  delays_.clear();
  interval_ = ReceiverReport{};
  lastReport_ = now;
  return EncodeReport(r);
}

bool RepairReceiver::TakeKeyRequest(Clock::time_point now, std::chrono::milliseconds spacing) {
  // A request held back by the spacing stays wanted and is granted by a later call; several broken
  // pictures before then merge into one request.
  if (!keyWanted_ || (lastKey_ != Clock::time_point{} && now - lastKey_ < spacing)) return false;
  keyWanted_ = false;
  lastKey_ = now;
  return true;
}

}  // namespace qrc
