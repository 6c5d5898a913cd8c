// The KVM link's wire formats.
#include "kvm/kvm_wire.h"

#include <cstring>

#include "base/big_endian.h"
#include "base/json_fields.h"

namespace qrc {

// Reads the members one after another into the record and gives up at the first that does not fit,
// so a caller gets a whole record or nothing. An absent member keeps its default, which lets a
// short message such as a bare "kvm_leave_force" pass.
std::optional<KVMPacket> decodeKVMPacket(const nlohmann::json& m) {
  if (!m.is_object()) return std::nullopt;
  KVMPacket p;
  namespace jf = jsonf;
  if (!jf::String(m, "type", p.type) || !jf::String(m, "edge", p.edge) ||
      !jf::Number(m, "pos", p.pos) || !jf::Int(m, "gen", p.gen) ||
      !jf::String(m, "clipboard", p.clipboard) || !jf::Int(m, "dx", p.dx) ||
      !jf::Int(m, "dy", p.dy) || !jf::String(m, "button", p.button) ||
      !jf::Bool(m, "down", p.down) || !jf::Int(m, "vk", p.vk) || !jf::Int(m, "evdev", p.evdev) ||
      !jf::String(m, "key", p.key)) {
    return std::nullopt;
  }
  // The generation travels as 32 bits in the binary and UDP forms, so a JSON value outside that
  // range could not match one there.
  if (p.gen < 0 || p.gen > 0xFFFFFFFFLL) return std::nullopt;
  // Kept as raw JSON of whatever type, because the pong sends it back as it came.
  if (auto it = m.find("t"); it != m.end()) p.t = *it;
  return p;
}

// The sizes checked are minimums and count the kind byte; bytes beyond them are ignored.
std::optional<KVMBinaryEvent> decodeKVMBinary(std::span<const std::uint8_t> f) {
  if (f.empty()) return std::nullopt;
  KVMBinaryEvent e;
  switch (f[0]) {
    case KVMBinaryEvent::kMotion:
      if (f.size() < 5) return std::nullopt;
      // The cast to 16 signed bits restores the sign before widening: 0xFFFE becomes -2, not
      // 65534.
      e.dx = static_cast<std::int16_t>(ReadBigEndian16(&f[1]));
      e.dy = static_cast<std::int16_t>(ReadBigEndian16(&f[3]));
      break;
    case KVMBinaryEvent::kButton:
      if (f.size() < 3) return std::nullopt;
      e.button = f[1];
      e.down = f[2] != 0;
      break;
    case KVMBinaryEvent::kWheel:
      if (f.size() < 3) return std::nullopt;
      e.wheel = static_cast<std::int16_t>(ReadBigEndian16(&f[1]));
      break;
    case KVMBinaryEvent::kKey:
      if (f.size() < 6) return std::nullopt;
      e.vk = ReadBigEndian16(&f[1]);
      e.evdev = ReadBigEndian16(&f[3]);
      e.down = f[5] != 0;
      break;
    case KVMBinaryEvent::kAccumulated:
      // 17 is the kind byte and four 32-bit numbers.
      if (f.size() < 17) return std::nullopt;
      e.gen = ReadBigEndian32(&f[1]);
      e.seq = ReadBigEndian32(&f[5]);
      e.x = static_cast<std::int32_t>(ReadBigEndian32(&f[9]));
      e.y = static_cast<std::int32_t>(ReadBigEndian32(&f[13]));
      break;
    default:
      return std::nullopt;
  }
  e.kind = static_cast<KVMBinaryEvent::Kind>(f[0]);
  return e;
}

std::optional<KVMDatagram> ParseKVMDatagram(std::span<const std::uint8_t> d) {
  // 12 is the prefix, the kind and the 8 token bytes.
  if (d.size() < 12 || d[0] != 'Q' || d[1] != 'V' || d[2] != 'K') return std::nullopt;
  KVMDatagram k;
  k.kind = d[3];
  if (k.kind != '0' && k.kind != 'P' && k.kind != 'M') return std::nullopt;
  // The token is copied out and compared with nothing here.
  std::memcpy(k.token.data(), d.data() + 4, 8);
  if (k.kind == 'M') {
    // Motion adds four 32-bit numbers: 12 + 16 = 28.
    if (d.size() < 28) return std::nullopt;
    k.gen = ReadBigEndian32(d.data() + 12);
    k.seq = ReadBigEndian32(d.data() + 16);
    k.x = static_cast<std::int32_t>(ReadBigEndian32(d.data() + 20));
    k.y = static_cast<std::int32_t>(ReadBigEndian32(d.data() + 24));
  }
  return k;
}

std::array<std::uint8_t, 12> kvmDatagramReply(std::uint8_t kind,
                                              const std::array<std::uint8_t, 8>& token) {
  std::array<std::uint8_t, 12> r{'Q', 'V', 'K', kind};
  std::memcpy(r.data() + 4, token.data(), 8);
  return r;
}

std::string kvmHexToken(const std::array<std::uint8_t, 8>& t) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : t) {
    // High half first, so 0x0b gives "0b" and leading zeros stay.
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace qrc
