/*
 * Turns an FLV byte stream, fed in pieces of any size, into H.264 access units with Annex B start
 * codes. Feeding appends to the kept rest of a cut-off tag, or parses the piece directly when
 * there is none, and whole video tags go on to be unpacked. A sequence header tag must come before
 * the first picture, since it sets the NAL length size and the parameter sets used later. The
 * first error is kept and ends all further parsing.
 */
#include "media/flv_reader.h"

#include <cstring>

#include "base/big_endian.h"

namespace qrc {
namespace {

constexpr std::size_t kHeaderBytes = 9;  // "FLV", version, flags, data offset
constexpr std::size_t kTagHeaderBytes = 11;
constexpr std::size_t kPreviousSizeBytes = 4;
constexpr std::uint8_t kTagVideo = 9;
constexpr std::uint8_t kCodecAVC = 7;
constexpr std::uint8_t kNalDelimiter = 9, kNalSPS = 7, kNalPPS = 8, kNalIDR = 5;
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

// Keeps only the first error and returns false so that callers can return it directly. It frees
// pending_, which parse() may be reading through its span, so callers must leave without touching
// their input again.
bool FlvAvcReader::fail(std::string why) {
  if (status_.ok()) status_ = Status::Error("flv: " + std::move(why));
  pending_.clear();
  pending_.shrink_to_fit();
  return false;
}

Status FlvAvcReader::feed(std::span<const std::uint8_t> piece, const EmitFunc& emit,
                          std::int64_t stamp) {
  if (!status_.ok()) return status_;
  stamp_ = stamp;
  if (pending_.empty()) {
    // The usual case: whole tags straight from the piece, only a cut-off rest is kept.
    const std::size_t used = parse(piece, emit);
    if (!status_.ok()) return status_;
    pending_.assign(piece.begin() + static_cast<std::ptrdiff_t>(used), piece.end());
    return {};
  }
  pending_.insert(pending_.end(), piece.begin(), piece.end());
  const std::size_t used = parse(pending_, emit);
  if (!status_.ok()) return status_;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return {};
}

// To be called after the last piece: leftover bytes mean that the header or a tag was cut off.
Status FlvAvcReader::finish() {
  if (status_.ok() && !pending_.empty()) fail("stream ends inside a tag");
  return status_;
}

// Returns how many bytes of `in` were consumed, always ending at a tag boundary; the caller keeps
// the rest. A return of 0 can mean failure or too little data, so status_ has to be checked.
std::size_t FlvAvcReader::parse(std::span<const std::uint8_t> in, const EmitFunc& emit) {
  std::size_t at = 0;
  if (!headerDone_) {
    if (in.size() < kHeaderBytes + kPreviousSizeBytes) {
      // Wrong input is refused from its first three bytes instead of waiting for all 13.
      if (in.size() >= 3 && std::memcmp(in.data(), "FLV", 3) != 0) fail("not an FLV stream");
      return 0;
    }
    const std::uint8_t* h = in.data();
    if (std::memcmp(h, "FLV", 3) != 0 || h[3] != 1) {
      fail("not an FLV stream");
      return 0;
    }
    if (ReadBigEndian(h + 5, 4) != kHeaderBytes) {
      fail("unexpected header size");
      return 0;
    }
    if (ReadBigEndian(h + kHeaderBytes, 4) != 0) {
      fail("first previous tag size is not 0");
      return 0;
    }
    headerDone_ = true;
    at = kHeaderBytes + kPreviousSizeBytes;
  }
  while (in.size() - at >= kTagHeaderBytes) {
    const std::uint8_t* t = in.data() + at;
    if (t[0] & 0x20) {
      fail("encrypted tag");
      return 0;
    }
    const std::size_t size = ReadBigEndian(t + 1, 3);
    // With 100 bytes of data a tag takes 11 + 100 + 4 = 115 bytes, and its trailing size field
    // must read 111.
    const std::size_t whole = kTagHeaderBytes + size + kPreviousSizeBytes;
    // An incomplete tag is left unconsumed and parsed again from its start when more bytes arrive.
    if (in.size() - at < whole) break;
    if (ReadBigEndian(t + kTagHeaderBytes + size, 4) != kTagHeaderBytes + size) {
      fail("previous tag size does not match the tag");
      return 0;
    }
    if ((t[0] & 0x1F) == kTagVideo) {
      // The stamp is that of the piece that completed the tag, even if the tag began in an earlier
      // one.
      emitStamp_ = stamp_;
      if (!videoTag({t + kTagHeaderBytes, size}, emit)) return 0;
    }
    at += whole;
  }
  return at;
}

bool FlvAvcReader::sequenceHeader(std::span<const std::uint8_t> rec) {
  // AVCDecoderConfigurationRecord: version, profile, compatibility, level, length size,
  // then counted lists of SPS and PPS, each with a 16-bit length.
  if (rec.size() < 6 || rec[0] != 1) return fail("bad AVC sequence header");
  std::vector<std::vector<std::uint8_t>> sets;
  std::size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= rec.size()) return fail("bad AVC sequence header");
    // The SPS count is only the low five bits of its byte (0xE1 means 1); the PPS count takes the
    // whole byte.
    const std::size_t count = list == 0 ? rec[at] & 0x1F : rec[at];
    ++at;
    for (std::size_t i = 0; i < count; ++i) {
      if (rec.size() - at < 2) return fail("bad AVC sequence header");
      const std::size_t len = ReadBigEndian(rec.data() + at, 2);
      at += 2;
      if (len == 0 || rec.size() - at < len) return fail("bad AVC sequence header");
      sets.emplace_back(rec.begin() + static_cast<std::ptrdiff_t>(at),
                        rec.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
    }
  }
  // The low two bits hold the size minus one, so 0xFF gives 4. Members are set only now, after
  // both lists have been read in full.
  const std::size_t lengthSize = (rec[4] & 3) + 1;
  if (lengthSize == 3) return fail("bad NAL length size");
  lengthSize_ = lengthSize;
  parameterSets_ = std::move(sets);
  return true;
}

bool FlvAvcReader::videoTag(std::span<const std::uint8_t> body, const EmitFunc& emit) {
  if (body.size() < 5) return fail("short video tag");
  if ((body[0] & 0x0F) != kCodecAVC) return fail("video codec is not H.264");
  const std::uint8_t packetType = body[1];
  const auto payload = body.subspan(5);  // after the composition time
  if (packetType == 0) return sequenceHeader(payload);
  if (packetType != 1) return true;  // end of sequence
  // sequenceHeader() stores only 1, 2 or 4, so 0 means that none has arrived.
  if (lengthSize_ == 0) return fail("picture before the sequence header");

  // First pass: check every length and size the unit; the second writes it in one piece.
  std::size_t total = 0;
  bool key = false, hasSPS = false;
  for (std::size_t at = 0; at < payload.size();) {
    if (payload.size() - at < lengthSize_) return fail("NAL length cut short");
    const std::size_t len = ReadBigEndian(payload.data() + at, lengthSize_);
    at += lengthSize_;
    if (len > payload.size() - at) return fail("NAL unit longer than its tag");
    if (len > 0) {
      const std::uint8_t type = payload[at] & 0x1F;
      key |= type == kNalIDR;
      hasSPS |= type == kNalSPS || type == kNalPPS;
      if (type != kNalDelimiter) total += sizeof kStartCode + len;
    }
    at += len;
  }
  // A tag with nothing but delimiters or empty NAL units emits no unit.
  if (total == 0) return true;
  // A key picture without any parameter set of its own gets the stored ones in front, so decoding
  // can start at it.
  const bool addSets = key && !hasSPS;
  if (addSets) {
    for (const auto& ps : parameterSets_) total += sizeof kStartCode + ps.size();
  }
  // put() checks no bounds: the size is exact only while both passes skip the same NAL units.
  MediaBuffer unit(total);
  std::uint8_t* out = unit.Payload();
  auto put = [&out](const std::uint8_t* nal, std::size_t len) {
    std::memcpy(out, kStartCode, sizeof kStartCode);
    std::memcpy(out + sizeof kStartCode, nal, len);
    out += sizeof kStartCode + len;
  };
  if (addSets) {
    for (const auto& ps : parameterSets_) put(ps.data(), ps.size());
  }
  for (std::size_t at = 0; at < payload.size();) {
    const std::size_t len = ReadBigEndian(payload.data() + at, lengthSize_);
    at += lengthSize_;
    if (len > 0 && (payload[at] & 0x1F) != kNalDelimiter) put(payload.data() + at, len);
    at += len;
  }
  emit(std::move(unit), key);
  return true;
}

}  // namespace qrc
