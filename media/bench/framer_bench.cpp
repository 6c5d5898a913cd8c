// The two readers of encoder output on a real 1080p H.264 stream: the Annex B framer, and the
// FLV reader on the same pictures in FLV. Each against a plain memchr scan of its own bytes for
// 01 bytes (the least any start-code search must do).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "base/bench/bench_support.h"
#include "media/annexb_framer.h"
#include "media/flv_reader.h"

namespace qrc {
namespace {

const std::string& encoded(const char* format) {
  static std::map<std::string, std::string> streams;
  auto& s = streams[format];
  if (s.empty()) {
    s = bench::commandOutput(
        "ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 60 -c:v libx264 "
        "-preset ultrafast -tune zerolatency -x264-params aud=1 -f " +
        std::string(format) + " -");
  }
  return s;
}
const char* const kAnnexB = "h264";
const char* const kFlv = "flv -flvflags no_duration_filesize";

constexpr std::size_t kPiece = 64 * 1024;  // what one pipe read typically brings

// Feeds the stream in pipe-sized pieces to a new reader per iteration.
template <class Reader, class... ReaderArgs>
void feedInPieces(benchmark::State& state, const char* format, ReaderArgs... readerArgs) {
  const std::string& s = encoded(format);
  if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is needed");
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t units = 0;
  const auto emit = [&](MediaBuffer u, bool) {
    benchmark::DoNotOptimize(u.Payload());
    ++units;
  };
  for (auto _ : state) {
    Reader r(readerArgs...);
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      static_cast<void>(r.feed({data + at, std::min(kPiece, s.size() - at)}, emit));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
}

void memchrScan(benchmark::State& state, const char* format) {
  const std::string& s = encoded(format);
  if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is needed");
  for (auto _ : state) {
    std::size_t hits = 0;
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      const char* p = s.data() + at;
      const char* end = p + std::min(kPiece, s.size() - at);
      while ((p = static_cast<const char*>(std::memchr(p, 1, static_cast<std::size_t>(end - p))))) {
        ++hits;
        ++p;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_FramerFeed(benchmark::State& state) {
  feedInPieces<annexBFramer>(state, kAnnexB, false);
}
BENCHMARK(BM_FramerFeed);
void BM_MemchrScan(benchmark::State& state) {
  memchrScan(state, kAnnexB);
}
BENCHMARK(BM_MemchrScan);
void BM_FlvRead(benchmark::State& state) {
  feedInPieces<FlvAvcReader>(state, kFlv);
}
BENCHMARK(BM_FlvRead);
void BM_FlvMemchrScan(benchmark::State& state) {
  memchrScan(state, kFlv);
}
BENCHMARK(BM_FlvMemchrScan);

}  // namespace
}  // namespace qrc
