// What the agent adds between the encoder's pipe and the video callback, per access unit, at
// 1080p: the X11 grab path (process start, pipe reads, framer, callback) fed by a stand-in
// "ffmpeg" that replays a real 1080p stream, against starting the same replay and reading its
// pipe without framing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "engine/capture_video.h"

namespace qrc {
namespace {

namespace fs = std::filesystem;

struct Replay {
  std::string dir, stream;
  bool ok = false;
  Replay() {
    std::string tmpl = (fs::temp_directory_path() / "qrc-capbench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    stream = dir + "/stream.h264";
    ok = RunCapture({"ffmpeg",
                     {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                      "-frames:v", "120", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                      "zerolatency", "-x264-params", "aud=1", stream}},
                    std::chrono::minutes(2))  // an encode, not a desktop query
             .Ok();
    std::ofstream(dir + "/ffmpeg") << "#!/bin/sh\nexec /bin/cat '" << stream << "'\n";
    fs::permissions(dir + "/ffmpeg", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (path ? path : "")).c_str(), 1);
  }
  ~Replay() { fs::remove_all(dir); }
  std::size_t Bytes() const { return fs::file_size(stream); }
};

Replay& replay() {
  static Replay r;
  return r;
}

void BM_GrabPathPerUnit(benchmark::State& state) {
  Replay& r = replay();
  if (!r.ok) return state.SkipWithError("ffmpeg with libx264 is needed");
  CaptureRecord rec;
  rec.monitor.Width = 1920;
  rec.monitor.Height = 1080;
  rec.cfg.Codec = "h264";
  std::int64_t units = 0;
  const FrameFunc frame = [&](MediaBuffer u, bool, bool, std::uint32_t, std::uint32_t) {
    benchmark::DoNotOptimize(u.Payload());
    ++units;
  };
  for (auto _ : state) benchmark::DoNotOptimize(runFFmpegFallback({}, frame, rec));
  state.SetItemsProcessed(units);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.Bytes()));
}
BENCHMARK(BM_GrabPathPerUnit)->Unit(benchmark::kMillisecond);

void BM_PipeReadOnly(benchmark::State& state) {
  Replay& r = replay();
  if (!r.ok) return state.SkipWithError("ffmpeg with libx264 is needed");
  std::vector<char> buf(65536);
  for (auto _ : state) {
    ProcessOptions opts{"ffmpeg", {}};
    opts.out = Stdio::kPipe;
    auto made = Process::Start(opts);
    if (!made.ok()) return state.SkipWithError(made.message().c_str());
    auto p = std::move(made).value();
    while (::read(p->Stdout().Get(), buf.data(), buf.size()) > 0) {
    }
    p->Wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.Bytes()));
}
BENCHMARK(BM_PipeReadOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qrc
