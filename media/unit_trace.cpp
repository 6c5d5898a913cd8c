/*
 * Writes a trace as text, one line per call: a 64-bit key in hex, a size, then the given times in
 * order.
 */
#include "media/unit_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace qrc {

std::int64_t UnixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only the length and up to 32 bytes at each end are hashed, so units of equal size that differ
// just in the middle share a key.
std::uint64_t UnitKey(std::span<const std::uint8_t> unit) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
  const std::size_t n = std::min<std::size_t>(32, unit.size());
  for (std::size_t i = 0; i < n; ++i) mix(unit[i]);
  // Under 64 bytes the ranges overlap: with 40, this starts at 8 and mixes bytes 8 to 31 again.
  for (std::size_t i = unit.size() - n; i < unit.size(); ++i) mix(unit[i]);
  return h;
}

UnitTrace* UnitTrace::FromEnv() {
  // Never freed: detached capture threads may still write while the process exits.
  static UnitTrace* const trace = [] {
    // Read on the first call only; an unset or empty path or a failed open gives null from then
    // on.
    const char* path = std::getenv("QUELVOR_VIDEO_TRACE");
    return path && *path ? Open(path).release() : nullptr;
  }();
  return trace;
}

std::unique_ptr<UnitTrace> UnitTrace::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return nullptr;
  return std::unique_ptr<UnitTrace>(new UnitTrace(f));
}

UnitTrace::~UnitTrace() {
  std::fclose(f_);
}

void UnitTrace::Write(std::uint64_t key, std::size_t size,
                      std::initializer_list<std::int64_t> times) {
  // Held until the flush, so lines from several threads never interleave.
  std::lock_guard lk(mu_);
  std::fprintf(f_, "%016llx %zu", static_cast<unsigned long long>(key), size);
  for (const std::int64_t t : times) std::fprintf(f_, " %lld", static_cast<long long>(t));
  std::fputc('\n', f_);
  std::fflush(f_);
}

}  // namespace qrc
