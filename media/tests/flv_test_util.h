#pragma once

// Small FLV streams for tests: the header, an AVC sequence header and one video tag per
// picture, each picture a list of NAL units written with 4-byte lengths.

#include <cstdint>
#include <string>
#include <vector>

namespace qrc::testing {

using Nal = std::vector<std::uint8_t>;

inline void putBE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

inline std::string FlvTag(std::uint8_t type, const std::string& body) {
  std::string t;
  t += static_cast<char>(type);
  putBE(t, static_cast<std::uint32_t>(body.size()), 3);
  t.append(7, '\0');  // time stamp, its extension, stream id
  t += body;
  putBE(t, static_cast<std::uint32_t>(11 + body.size()), 4);
  return t;
}

inline std::string FlvHeader() {
  return std::string("FLV\x01\x01\0\0\0\x09\0\0\0\0", 13);
}

inline std::string AvcSequenceTag(const Nal& sps, const Nal& pps) {
  std::string b("\x17\0\0\0\0", 5);
  b +=
      std::string("\x01\x42\x00\x1e\xff\xe1", 6);  // version, profile, level, 4-byte lengths, 1 SPS
  putBE(b, static_cast<std::uint32_t>(sps.size()), 2);
  b.append(sps.begin(), sps.end());
  b += '\x01';
  putBE(b, static_cast<std::uint32_t>(pps.size()), 2);
  b.append(pps.begin(), pps.end());
  return FlvTag(9, b);
}

inline std::string AvcPictureTag(bool key, const std::vector<Nal>& nals) {
  std::string b;
  b += static_cast<char>(key ? 0x17 : 0x27);
  b += std::string("\x01\0\0\0", 4);
  for (const auto& n : nals) {
    putBE(b, static_cast<std::uint32_t>(n.size()), 4);
    b.append(n.begin(), n.end());
  }
  return FlvTag(9, b);
}

}  // namespace qrc::testing
