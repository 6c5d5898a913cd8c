// FLV reader throughput on a real 1080p H.264 stream in FLV, against a plain memchr scan of the
// same bytes (the framer's yardstick, so the two paths compare).
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/bench/bench_support.h"
#include "media/flv_reader.h"

namespace qrc {
namespace {

// The encoder command runs once, on first use, and the static string is shared by both benchmarks.
// Each calls this before its timed loop, so encoding time stays out of the results, and each skips
// itself when the output is empty.
const std::string& flv1080p() {
  static const std::string s = bench::commandOutput(
      "ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 60 -c:v libx264 "
      "-preset ultrafast -tune zerolatency -x264-params aud=1 -f flv "
      "-flvflags no_duration_filesize -");
  return s;
}

constexpr std::size_t kPiece = 64 * 1024;  // what one pipe read typically brings

void BM_FlvRead(benchmark::State& state) {
  const std::string& s = flv1080p();
  if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is needed");
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t units = 0;
  const FlvAvcReader::EmitFunc emit = [&](MediaBuffer u, bool) {
    benchmark::DoNotOptimize(u.Payload());
    ++units;
  };
  // Each iteration needs a new reader: the stream begins with the file header, which a reader
  // accepts only once, before its first tag.
  for (auto _ : state) {
    FlvAvcReader r;
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      r.feed({data + at, std::min(kPiece, s.size() - at)}, emit);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  // The unit count runs over all iterations, so it is divided back to units per pass over the
  // stream.
  state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlvRead);

void BM_FlvMemchrScan(benchmark::State& state) {
  const std::string& s = flv1080p();
  if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is needed");
  for (auto _ : state) {
    std::size_t hits = 0;
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      const char* p = s.data() + at;
      const char* end = p + std::min(kPiece, s.size() - at);
      // After a hit on the last byte p equals end, and memchr over zero bytes returns null, which
      // ends the loop.
      while ((p = static_cast<const char*>(std::memchr(p, 1, static_cast<std::size_t>(end - p))))) {
        ++hits;
        ++p;
      }
    }
    // Keeps the compiler from removing the scan, whose result is otherwise unused.
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_FlvMemchrScan);

}  // namespace
}  // namespace qrc
