#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace qrc {

// The input channel into a Wayland stream helper: one text line per event (M, R, B, W, K).
// A helper that does not read its input (a screen-cast-only portal session) must not stall the
// sender, so writes are non-blocking with a short bounded wait: once the pipe stays full, the
// line is lost and send returns false.
class waylandPortalInput {
 public:
  using SendFunc = std::function<bool(const std::string& line)>;
  static constexpr auto kMaxWait = std::chrono::milliseconds(50);

  // Writes into `stdinPipe` (the helper's standard input).
  explicit waylandPortalInput(UniqueFd stdinPipe);
  // Hands every line to `sendFn` instead (the GNOME daemon forwarder).
  explicit waylandPortalInput(SendFunc sendFn) : sendFn_(std::move(sendFn)) {}

  bool send(std::string_view line);
  void close();

 private:
  std::mutex mu_;
  UniqueFd stdin_;
  SendFunc sendFn_;
};

// An X11 keysym for a key name, 0 when it has none.
int mapKeySymInt(std::string_view name);

// The xdotool key name for a key name.
std::string mapLinuxKeySym(std::string_view name);

// The parts of a key combination ("ctrl+shift+esc"): surrounding white space removed, split on
// "+". Empty text gives no parts.
std::vector<std::string_view> splitKeyCombo(std::string_view keys);

}  // namespace qrc
