// The FLV reader (H.264 captures): the same bytes cut into other pieces give the same units and
// the same verdict; every unit is Annex B; after an error nothing more is emitted.
#include "fuzz/media_fuzz_util.h"
#include "media/flv_reader.h"

namespace {

using namespace qrc::fuzz;

struct Run {
  std::vector<Unit> units;
  bool ok = true;
  bool finished = true;
  bool operator==(const Run&) const = default;
};

Run read(std::string_view bytes, std::string_view cuts) {
  qrc::FlvAvcReader reader;
  Run r;
  bool failed = false;
  std::string first;  // the first error, which every later answer repeats
  const auto emit = [&](qrc::MediaBuffer b, bool key) {
    Check(!failed, "unit emitted after an error");
    r.units.push_back(
        {std::string(reinterpret_cast<const char*>(b.Payload()), b.PayloadSize()), key});
  };
  FeedInPieces(bytes, cuts, [&](std::string_view piece) {
    const qrc::Status fed = reader.feed(AsBytes(piece), emit);
    if (!fed.ok()) {
      Check(!fed.message().empty(), "an error without its text");
      Check(!failed || fed.message() == first, "a later feed gave another error");
      if (!failed) first = fed.message();
      failed = true;
    }
    return true;  // feeding on after an error must stay harmless
  });
  r.ok = !failed;
  const qrc::Status end = reader.finish();
  r.finished = end.ok();
  Check(!failed || end.message() == first, "finish forgot the error");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::string_view cuts = in.Take(in.Byte() % 16);
  const std::string_view bytes = in.Rest();
  const Run whole = read(bytes, {});
  for (const auto& u : whole.units) CheckAnnexBUnit(u.bytes);
  const Run pieces = read(bytes, cuts.empty() ? std::string_view("\1", 1) : cuts);
  Check(whole == pieces, "pieces read differently from the whole");
  return 0;
}
