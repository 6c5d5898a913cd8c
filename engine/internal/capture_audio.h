#pragma once

// What the audio capture (capture_engine.cpp) shares with the folder's tests and the fuzzers,
// beside engine/engine_linux.h. Other folders never include it (cmake/layers.cmake).

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrc {

// The source that records what the default output plays: "<default sink>.monitor" from pactl,
// else "@DEFAULT_MONITOR@".
std::string detectLinuxMonitorAudioSource();

// Bytes of 20 ms of 16-bit stereo at `rate`, at least 960.
std::size_t audioChunkBytes(std::int64_t rate);

}  // namespace qrc
