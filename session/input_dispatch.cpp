#include "session/input_dispatch.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/strings.h"

namespace qrc {

std::int64_t asInt(const nlohmann::json& v) {
  // Unsigned first: is_number_integer holds for unsigned values too.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

namespace {

double numberOr(const nlohmann::json& msg, const char* key, double def) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_number() ? it->get<double>() : def;
}

// A position for the engine, which clamps it to 0..1; a double beyond the range of float has
// no float value.
float positionOf(const nlohmann::json& msg, const char* key) {
  const double v = numberOr(msg, key, 0.5);
  return std::isnan(v) ? 0.5f : static_cast<float>(std::clamp<double>(v, -FLT_MAX, FLT_MAX));
}

std::int64_t intOf(const nlohmann::json& msg, const char* key) {
  auto it = msg.find(key);
  return it == msg.end() ? 0 : asInt(*it);
}

std::string stringOf(const nlohmann::json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolOf(const nlohmann::json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void dispatchNativeInput(NativeEngine* engine, const nlohmann::json& msg, const MonitorInfo& mon) {
  if (!engine) return;
  const std::string type = stringOf(msg, "type");
  const std::string b = stringOf(msg, "button");
  const int button = b == "right" ? 1 : b == "middle" ? 2 : 0;  // exact words, case included
  const float x = positionOf(msg, "x");
  const float y = positionOf(msg, "y");
  static const std::pair<const char*, MouseKind> absolute[] = {
      {"mouse_move", MouseKind::kMove},
      {"mouse_down", MouseKind::kDown},
      {"mouse_up", MouseKind::kUp},
      {"mouse_click", MouseKind::kClick},
      {"mouse_dblclick", MouseKind::kDoubleClick}};
  for (const auto& [name, kind] : absolute) {
    if (type == name) return engine->SendMouse(mon.Index, kind, button, 0, x, y);
  }
  if (type == "mouse_wheel") {
    return engine->SendMouse(mon.Index, MouseKind::kWheel, 0, intOf(msg, "dy"), x, y);
  }
  if (type == "mouse_rel") {
    return engine->SendMouseRel(MouseKind::kMove, button, intOf(msg, "dx"), intOf(msg, "dy"), 0);
  }
  if (type == "mouse_rel_down") return engine->SendMouseRel(MouseKind::kDown, button, 0, 0, 0);
  if (type == "mouse_rel_up") return engine->SendMouseRel(MouseKind::kUp, button, 0, 0, 0);
  if (type == "mouse_rel_wheel") {
    return engine->SendMouseRel(MouseKind::kWheel, 0, 0, 0, intOf(msg, "dy"));
  }
  if (type == "key_text") return engine->SendTextUTF8(stringOf(msg, "text"));
  if (type == "key_combo") return engine->SendKeyCombo(stringOf(msg, "keys"));
}

std::optional<ButtonChange> buttonChangeOf(const nlohmann::json& msg) {
  const std::string type = stringOf(msg, "type");
  const std::string b = stringOf(msg, "button");
  const int button = b == "right" ? 1 : b == "middle" ? 2 : 0;
  if (type == "mouse_down" || type == "mouse_rel_down") return ButtonChange{button, true};
  if (type == "mouse_up" || type == "mouse_rel_up") return ButtonChange{button, false};
  if (type == "pen_event") {
    const std::string a = AsciiLower(TrimSpace(stringOf(msg, "action")));
    const int penButton = boolOf(msg, "barrel") ? 1 : 0;
    if (a == "down") return ButtonChange{penButton, true};
    if (a == "up") return ButtonChange{penButton, false};
  }
  return std::nullopt;
}

InputBook::Releaser sessionInputReleaser(NativeEngine* engine) {
  InputBook::Releaser r;
  r.button = [engine](int button) {
    if (engine) engine->SendMouseRel(MouseKind::kUp, button, 0, 0, 0);
  };
  return r;
}

void dispatchPenInput(NativeEngine* engine, const nlohmann::json& msg, const MonitorInfo& mon) {
  if (!engine) return;
  const std::string a = AsciiLower(TrimSpace(stringOf(msg, "action")));
  const PenAction action = a == "up"      ? PenAction::kUp
                           : a == "down"  ? PenAction::kDown
                           : a == "leave" ? PenAction::kLeave
                                          : PenAction::kMove;
  const float x = positionOf(msg, "x");
  const float y = positionOf(msg, "y");
  const auto pressure = static_cast<float>(std::clamp(numberOr(msg, "pressure", 0.5), 0.0, 1.0));
  engine->SendPen(mon.Index, action, std::clamp<std::int64_t>(intOf(msg, "tilt_x"), -90, 90),
                  std::clamp<std::int64_t>(intOf(msg, "tilt_y"), -90, 90),
                  std::clamp<std::int64_t>(intOf(msg, "twist"), 0, 359), boolOf(msg, "barrel"),
                  boolOf(msg, "eraser"), x, y, pressure);
}

}  // namespace qrc
