#pragma once

// The injection backends: one way each of putting input on the desktop, chosen per event by
// the engine (injection.cpp). Inside the engine only.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_linux.h"
#include "engine/input_channel.h"

namespace qrc {

// Where a pointer event lands: the fraction of the monitor (0..1) and the pixel it stands for.
struct PointerTarget {
  double x = 0, y = 0;
  long long px = 0, py = 0;
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual void mouse(MouseKind kind, int button, std::int64_t wheelDelta,
                     const PointerTarget& at) = 0;
  virtual void mouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                        std::int64_t steps) = 0;
  virtual void keyCombo(const std::vector<std::string_view>& parts) = 0;
  virtual void text(std::string_view text) = 0;
};

// Button codes per backend: evdev (the Wayland channel), xdotool, ydotool click.
int evdevButton(int button);
int xdotoolButton(int button);
const char* ydotoolButton(int button);

// A line of a backend's protocol.
template <typename... Args>
std::string injectionLine(const char* f, Args... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// The deadline for typing `bytes` of text.
std::chrono::milliseconds typingDeadline(std::size_t bytes);
// Text for `xdotool type` and `ydotool type` (see input/backend.cpp).
std::string typableText(std::string_view text);

std::unique_ptr<InputBackend> waylandBackend(std::shared_ptr<waylandPortalInput> channel);
std::unique_ptr<InputBackend> xdotoolBackend(NativeEngine& engine, std::string path);
std::unique_ptr<InputBackend> ydotoolBackend(std::string path);

}  // namespace qrc
