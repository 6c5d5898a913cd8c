#pragma once

// Per-unit timing lines for the end-to-end figures (bench/e2e.py): the agent writes when a
// video unit was complete in its encoder pipe and when it could leave; the viewer writes when
// it arrived. Both sides key a unit by its bytes, so the lines join without sequence numbers.
// Off unless asked for: nothing on the capture path changes when it is.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace qrc {

// Wall-clock microseconds since the Unix epoch: both processes of a loopback run share it.
std::int64_t UnixMicros();

// FNV-1a over the size and the first and last 32 bytes: enough to tell units apart (the head
// holds the slice header with its frame number), and cheap enough for a capture thread.
std::uint64_t UnitKey(std::span<const std::uint8_t> unit);

class UnitTrace {
 public:
  // The agent's trace file, named by QUELVOR_VIDEO_TRACE; nullptr when unset.
  static UnitTrace* FromEnv();
  // nullptr when the file cannot be created.
  static std::unique_ptr<UnitTrace> Open(const std::string& path);
  ~UnitTrace();

  // One line: key in hex, size, then the times. Flushed at once: the agent ends by a signal.
  void Write(std::uint64_t key, std::size_t size, std::initializer_list<std::int64_t> times);

 private:
  explicit UnitTrace(std::FILE* f) : f_(f) {}
  std::mutex mu_;
  std::FILE* f_;
};

}  // namespace qrc
