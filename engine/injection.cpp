// Input injection: one backend per event (engine/input/: the Wayland channel, the persistent
// xdotool or ydotool), with the bounds every event is held to first.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "engine/engine_linux.h"
#include "engine/input/backend.h"

namespace qrc {
namespace {

// Bounds taken before any arithmetic on what a viewer sent: a wheel event asks for at most a
// thousand notches, a relative move for no more than any screen is wide (X coordinates are
// 16 bits), and wheel steps are clamped to ten anyway.
constexpr std::int64_t kMaxWheelDelta = 40'000;
constexpr std::int64_t kMaxRelativeMotion = 32'767;
constexpr std::int64_t kMaxWheelSteps = 10;

bool displaySet() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

double unitFraction(float v) {
  return std::isnan(v) ? 0.5 : std::clamp<double>(v, 0, 1);
}

}  // namespace

bool NativeEngine::xdotoolUsable() const {
  return !tools_.xdotool.empty() && displaySet();
}

std::unique_ptr<InputBackend> NativeEngine::inputBackend() {
  if (auto wl = activeWaylandInput()) return waylandBackend(std::move(wl));
  if (xdotoolUsable()) return xdotoolBackend(*this, tools_.xdotool);
  if (!tools_.ydotool.empty()) return ydotoolBackend(tools_.ydotool);
  return nullptr;
}

std::pair<std::int64_t, std::int64_t> NativeEngine::pixelFor(std::int64_t monitor, double x,
                                                             double y) {
  const auto monitors = ListMonitors();
  const auto& m = monitors[static_cast<std::size_t>(
      std::clamp<std::int64_t>(monitor, 0, static_cast<std::int64_t>(monitors.size()) - 1))];
  const auto px = std::llround(std::max<double>(static_cast<double>(m.Width - 1), 1) * x) + m.Left;
  const auto py = std::llround(std::max<double>(static_cast<double>(m.Height - 1), 1) * y) + m.Top;
  return {px, py};
}

void NativeEngine::SendMouse(std::int64_t monitor, MouseKind kind, int button,
                             std::int64_t wheelDelta, float x, float y) {
  PointerTarget at{unitFraction(x), unitFraction(y)};
  std::tie(at.px, at.py) = pixelFor(monitor, at.x, at.y);  // the list is read for every event
  const std::int64_t delta = std::clamp(wheelDelta, -kMaxWheelDelta, kMaxWheelDelta);
  if (auto b = inputBackend()) b->mouse(kind, button, delta, at);
}

void NativeEngine::SendMouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                                std::int64_t steps) {
  if (auto b = inputBackend()) {
    b->mouseRel(kind, button, std::clamp(dx, -kMaxRelativeMotion, kMaxRelativeMotion),
                std::clamp(dy, -kMaxRelativeMotion, kMaxRelativeMotion),
                std::clamp(steps, -kMaxWheelSteps, kMaxWheelSteps));
  }
}

void NativeEngine::SendPen(std::int64_t monitor, PenAction action, std::int64_t, std::int64_t,
                           std::int64_t, bool barrel, bool, float x, float y, float) {
  // The pen drives the pointer; tilt, twist, pressure and the eraser have no use here.
  const int button = barrel ? 1 : 0;
  switch (action) {
    case PenAction::kMove:
      return SendMouse(monitor, MouseKind::kMove, button, 0, x, y);
    case PenAction::kDown:
      return SendMouse(monitor, MouseKind::kDown, button, 0, x, y);
    case PenAction::kUp:
      return SendMouse(monitor, MouseKind::kUp, button, 0, x, y);
    default:
      return;
  }
}

void NativeEngine::SendKeyCombo(std::string_view keys) {
  const auto parts = SplitKeyCombo(keys);
  if (parts.empty()) return;
  if (auto b = inputBackend()) b->keyCombo(parts);
}

void NativeEngine::SendTextUTF8(std::string_view text) {
  if (text.empty()) return;
  if (auto b = inputBackend()) b->text(text);
}

}  // namespace qrc
