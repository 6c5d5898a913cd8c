#include "engine/input_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "engine/stream_control.h"

namespace qrc {

waylandPortalInput::waylandPortalInput(UniqueFd stdinPipe) : stdin_(std::move(stdinPipe)) {
  if (stdin_) ::fcntl(stdin_.Get(), F_SETFL, ::fcntl(stdin_.Get(), F_GETFL) | O_NONBLOCK);
}

bool waylandPortalInput::send(std::string_view lineIn) {
  if (!isInputChannelLine(lineIn)) return false;
  std::lock_guard lk(mu_);
  const std::string line(lineIn);
  if (sendFn_) return sendFn_(line);
  if (!stdin_) return false;
  return WriteAllWithin(stdin_.Get(), line + "\n", kMaxWait);
}

bool waylandPortalInput::sendCommand(std::string_view line) {
  std::lock_guard lk(mu_);
  return !sendFn_ && stdin_ && WriteStreamCommand(stdin_.Get(), line);
}

void waylandPortalInput::close() {
  std::lock_guard lk(mu_);
  stdin_.Reset();
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Longer than any X key name, short enough to keep a line to xdotool small.
constexpr std::size_t kMaxKeyName = 32;
// A number field of the channel: an optional minus, digits, and for fractions one point with
// digits after it.
constexpr std::size_t kMaxNumberField = 24;

bool isNumberField(std::string_view f, bool fraction) {
  if (f.empty() || f.size() > kMaxNumberField) return false;
  if (f[0] == '-') f.remove_prefix(1);
  const std::size_t point = fraction ? f.find('.') : std::string_view::npos;
  const std::string_view whole = f.substr(0, point);
  const std::string_view part =
      point == std::string_view::npos ? std::string_view() : f.substr(point + 1);
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), isDigit)) return false;
  if (point == std::string_view::npos) return true;
  return !part.empty() && std::all_of(part.begin(), part.end(), isDigit);
}

const std::map<std::string, int>& keysymTable() {
  static const std::map<std::string, int> t = {
      {"up", 65362},      {"down", 65364},      {"left", 65361},   {"right", 65363},
      {"home", 65360},    {"end", 65367},       {"pgup", 65365},   {"pageup", 65365},
      {"pgdn", 65366},    {"pagedown", 65366},  {"esc", 65307},    {"escape", 65307},
      {"tab", 65289},     {"enter", 65293},     {"return", 65293}, {"del", 65535},
      {"delete", 65535},  {"backspace", 65288}, {"space", 32},     {"ctrl", 65507},
      {"control", 65507}, {"alt", 65513},       {"option", 65513}, {"shift", 65505},
      {"win", 65515},     {"cmd", 65515},       {"meta", 65515},   {"super", 65515},
      {"command", 65515}};
  return t;
}

const std::map<std::string, std::string>& xdotoolTable() {
  static const std::map<std::string, std::string> t = {
      {"up", "Up"},         {"down", "Down"},      {"left", "Left"},
      {"right", "Right"},   {"home", "Home"},      {"end", "End"},
      {"pgup", "Prior"},    {"pageup", "Prior"},   {"pgdn", "Next"},
      {"pagedown", "Next"}, {"esc", "Escape"},     {"escape", "Escape"},
      {"tab", "Tab"},       {"enter", "Return"},   {"return", "Return"},
      {"del", "Delete"},    {"delete", "Delete"},  {"backspace", "BackSpace"},
      {"space", "space"},   {"ctrl", "ctrl"},      {"control", "ctrl"},
      {"alt", "alt"},       {"option", "alt"},     {"shift", "shift"},
      {"win", "Super_L"},   {"cmd", "Super_L"},    {"meta", "Super_L"},
      {"super", "Super_L"}, {"command", "Super_L"}};
  return t;
}
}  // namespace

bool isInputChannelLine(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t space = line.find(' ', at);
    fields.push_back(line.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  if (fields[0].size() != 1) return false;
  std::size_t want = 0;
  switch (fields[0][0]) {
    case 'M':
    case 'R':
    case 'B':
    case 'K':
      want = 3;
      break;
    case 'W':
      want = 2;
      break;
    default:
      return false;
  }
  if (fields.size() != want) return false;
  const bool fraction = fields[0][0] == 'M';
  return std::all_of(fields.begin() + 1, fields.end(),
                     [&](std::string_view f) { return isNumberField(f, fraction); });
}

int mapKeySymInt(std::string_view name) {
  const std::string key = AsciiLower(TrimSpace(name));
  if (auto it = keysymTable().find(key); it != keysymTable().end()) return it->second;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
      key.find_first_not_of("0123456789", 1) == std::string::npos) {
    const int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 12) return 65469 + n;
  }
  char32_t cp = 0;
  if (!name.empty() && DecodeUTF8(name, 0, cp) == name.size()) {
    if (cp >= 32 && cp <= 126) return static_cast<int>(cp);
    return static_cast<int>(cp + 0x01000000);
  }
  return 0;
}

std::string mapLinuxKeySym(std::string_view nameIn) {
  const std::string_view name = TrimSpace(nameIn);
  const std::string key = AsciiLower(name);
  if (auto it = xdotoolTable().find(key); it != xdotoolTable().end()) return it->second;
  std::string out(name);
  if (!out.empty() && out.size() <= 3 && (out[0] == 'f' || out[0] == 'F')) {
    for (char& c : out) {  // f5 -> F5
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return isXdotoolKeyName(out) ? out : std::string();
}

std::vector<std::string_view> SplitKeyCombo(std::string_view keysIn) {
  const std::string_view keys = TrimSpace(keysIn);
  std::vector<std::string_view> parts;
  if (keys.empty()) return parts;
  for (std::size_t at = 0;;) {
    const std::size_t plus = keys.find('+', at);
    parts.push_back(keys.substr(at, plus == std::string_view::npos ? plus : plus - at));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  return parts;
}

bool isXdotoolKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyName) return false;
  if (name.size() == 1) return isLetter(name[0]) || isDigit(name[0]);
  if (!isLetter(name[0])) return false;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c) && c != '_') return false;
  }
  return !isXdotoolCommand(name);
}

bool isXdotoolCommand(std::string_view word) {
  // Every command of the xdotool versions in use, and those of later releases: a key name
  // equal to one of them would end the key list and run the command.
  static constexpr std::string_view kCommands[] = {
      "behave",
      "behave_screen_edge",
      "click",
      "exec",
      "get_desktop",
      "get_desktop_for_window",
      "get_desktop_viewport",
      "get_num_desktops",
      "getactivewindow",
      "getdisplaygeometry",
      "getmouselocation",
      "getwindowclassname",
      "getwindowfocus",
      "getwindowgeometry",
      "getwindowname",
      "getwindowpid",
      "help",
      "key",
      "keydown",
      "keyup",
      "mousedown",
      "mousemove",
      "mousemove_relative",
      "mouseup",
      "search",
      "selectwindow",
      "set_desktop",
      "set_desktop_for_window",
      "set_desktop_viewport",
      "set_num_desktops",
      "set_window",
      "sleep",
      "type",
      "version",
      "windowactivate",
      "windowclose",
      "windowfocus",
      "windowkill",
      "windowlower",
      "windowmap",
      "windowminimize",
      "windowmove",
      "windowquit",
      "windowraise",
      "windowreparent",
      "windowsize",
      "windowstate",
      "windowunmap",
  };
  const std::string lower = AsciiLower(word);
  return std::find(std::begin(kCommands), std::end(kCommands), lower) != std::end(kCommands);
}

}  // namespace qrc
