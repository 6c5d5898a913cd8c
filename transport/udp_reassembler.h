#pragma once

// The viewer's side of the UDP highway: rebuilds media packets from
// fragments and repairs one lost data fragment per group of eight from the group's parity.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace qrc {

struct ReassembledFrame {
  std::uint32_t id = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> bytes;
  int repaired = 0;  // data fragments rebuilt from parity
};

class UdpReassembler {
 public:
  // Takes one datagram; returns the frame it completes, if any. Malformed datagrams are ignored.
  std::optional<ReassembledFrame> Add(std::span<const std::uint8_t> datagram);
  std::size_t Incomplete() const { return frames_.size(); }
  // Frames given up: more than one fragment of a group missing, and 32 newer frames seen since.
  std::size_t Lost() const { return lost_; }

 private:
  struct Partial {
    std::uint8_t flags = 0;
    std::uint32_t count = 0, length = 0;
    int repaired = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> data;    // index -> bytes
    std::map<std::uint32_t, std::vector<std::uint8_t>> parity;  // group -> 1320 bytes
  };
  std::optional<ReassembledFrame> tryComplete(std::uint32_t id, Partial& p);
  std::map<std::uint32_t, Partial> frames_;
  std::set<std::uint32_t> done_;  // recently completed: their late parity is not a new frame
  std::uint32_t newest_ = 0;
  std::size_t lost_ = 0;
};

}  // namespace qrc
