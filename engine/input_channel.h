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

  // False, and nothing sent, for a line outside the grammar (see isInputChannelLine).
  bool send(std::string_view line);
  // A stream command line (isStreamCommandLine) into the same pipe, without waiting: dropped
  // whole when the pipe has no room. Not for a channel made with a SendFunc.
  bool sendCommand(std::string_view line);
  void close();

 private:
  std::mutex mu_;
  UniqueFd stdin_;
  SendFunc sendFn_;
};

// Whether `line` is one event of the channel's grammar: "M x y" with decimal numbers,
// "R dx dy", "B code state", "W steps" or "K keysym state" with decimal integers, fields apart
// by single spaces. The helpers read their input line by line, so nothing else may reach them.
bool isInputChannelLine(std::string_view line);

// An X11 keysym for a key name, 0 when it has none.
int mapKeySymInt(std::string_view name);

// The xdotool key name for a key name; "" when xdotool must not be given it (see
// isXdotoolKeyName).
std::string mapLinuxKeySym(std::string_view name);

// The parts of a key combination ("ctrl+shift+esc"): surrounding white space removed, split on
// "+". Empty text gives no parts; empty parts are kept, since they make the combination bad.
std::vector<std::string_view> SplitKeyCombo(std::string_view keys);

// Whether `name` may be written to xdotool as one key name: a single letter or digit, or a
// letter followed by letters, digits and underscores (the shape of X key names), short, and
// not a word that xdotool reads as a command. Key codes and hexadecimal keysyms (they start
// with a digit) are not names.
bool isXdotoolKeyName(std::string_view name);

// Whether `word` is the name of an xdotool command, in any case (xdotool reads them so).
bool isXdotoolCommand(std::string_view word);

}  // namespace qrc
