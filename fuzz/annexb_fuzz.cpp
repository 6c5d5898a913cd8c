// The Annex B framer (HEVC captures, later the Wayland helpers' streams): the same bytes cut
// into other pieces give the same units, and each unit starts with a start code.
#include "fuzz/media_fuzz_util.h"
#include "media/annexb_framer.h"

namespace {

using namespace qrc::fuzz;

std::vector<Unit> frame(bool hevc, std::string_view bytes, std::string_view cuts) {
  qrc::annexBFramer framer(hevc);
  std::vector<Unit> units;
  const auto emit = [&](qrc::MediaBuffer b, bool key) {
    units.push_back(
        {std::string(reinterpret_cast<const char*>(b.Payload()), b.PayloadSize()), key});
  };
  FeedInPieces(bytes, cuts, [&](std::string_view piece) {
    framer.feed(AsBytes(piece), emit);
    return true;
  });
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const bool hevc = in.Byte() & 1;
  const std::string_view cuts = in.Take(in.Byte() % 16);
  const std::string_view bytes = in.Rest();

  const auto whole = frame(hevc, bytes, {});
  for (const auto& u : whole) CheckAnnexBUnit(u.bytes);
  const auto pieces = frame(hevc, bytes, cuts.empty() ? std::string_view("\1", 1) : cuts);
  Check(whole == pieces, "pieces frame differently from the whole");

  // Start codes are reported in order, inside the data, each on a real 00 00 01.
  const auto codes = qrc::FindStartCodes(AsBytes(bytes));
  std::size_t last = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto& c = codes[i];
    Check(c.len == 3 || c.len == 4, "start code length");
    Check(c.pos + c.len < bytes.size() + 1 && (i == 0 || c.pos > last), "start code position");
    Check(bytes.substr(c.pos + c.len - 3, 3) == std::string_view("\0\0\1", 3), "not a start code");
    last = c.pos;
  }
  return 0;
}
