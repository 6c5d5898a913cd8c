#pragma once

// The viewer's side of the UDP highway: rebuilds media packets from
// fragments and repairs one lost data fragment per parity group from the group's parity (a
// group of eight, or the size bits 2..3 of the flags name for a viewer that asked for repair).
// Datagrams may come from anyone who can reach the viewer's port, so what it keeps is bounded:
// fragments per frame by the largest frame the sender makes, frames by a window of ids and a
// byte budget, and a frame id far from the window does not move it.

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
  // Frames kept incomplete behind the newest id before they count as lost.
  static constexpr std::uint32_t kWindow = 32;
  // How far ahead of or behind the newest id a frame may be and still be taken as part of the
  // stream (more than a minute of frames at 60 per second lost at once).
  static constexpr std::uint32_t kFarJump = 4096;
  // Datagrams in a row, all far from the window but close to each other, after which they are
  // taken as the stream starting anew (a key frame's worth): a stray or forged datagram never
  // moves the window, while a stream whose ids really jumped is followed again.
  static constexpr int kResyncRun = 16;
  // Bytes held in incomplete frames; past it the oldest are given up.
  static constexpr std::size_t kMaxBufferedBytes = std::size_t{16} << 20;

  // Takes one datagram; returns the frame it completes, if any. Malformed datagrams are ignored.
  std::optional<ReassembledFrame> Add(std::span<const std::uint8_t> datagram);
  std::size_t Incomplete() const { return frames_.size(); }
  // Frames given up: more than one fragment of a group missing, and 32 newer frames seen since
  // (or pushed out by the byte budget or a new start of the stream).
  std::size_t Lost() const { return lost_; }
  std::size_t BufferedBytes() const { return buffered_; }
  std::uint32_t Newest() const { return newest_; }

  // What an incomplete frame still lacks: `missing` gets the data fragments that parity cannot
  // rebuild from what is here (in a group whose parity arrived, all missing but one).
  struct Pending {
    std::uint8_t flags = 0;
    std::uint32_t count = 0;
    std::uint32_t highest = 0;  // the highest data fragment index received, or a parity's group end
  };
  std::optional<Pending> Missing(std::uint32_t id, std::vector<std::uint32_t>& missing) const;
  // Gives frame `id` up: what is held of it goes, and its late fragments are ignored.
  void Forget(std::uint32_t id);

 private:
  struct Partial {
    std::uint8_t flags = 0;
    std::uint32_t count = 0, length = 0, highest = 0;
    int repaired = 0;
    std::size_t bytes = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> data;    // index -> bytes
    std::map<std::uint32_t, std::vector<std::uint8_t>> parity;  // group -> 1320 bytes
  };
  bool inStream(std::uint32_t id);
  void dropOldest();
  std::optional<ReassembledFrame> tryComplete(std::uint32_t id, Partial& p);
  std::map<std::uint32_t, Partial> frames_;
  std::set<std::uint32_t> done_;  // recently completed: their late parity is not a new frame
  std::uint32_t newest_ = 0;  // a transport numbers its frames from 1
  std::uint32_t farID_ = 0;  // the newest of the current run of far datagrams
  int farRun_ = 0;
  std::size_t buffered_ = 0;
  std::size_t lost_ = 0;
};

}  // namespace qrc
