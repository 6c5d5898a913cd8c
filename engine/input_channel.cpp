#include "engine/input_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <map>

#include "base/strings.h"
#include "base/utf8.h"

namespace qrc {

waylandPortalInput::waylandPortalInput(UniqueFd stdinPipe) : stdin_(std::move(stdinPipe)) {
  if (stdin_) ::fcntl(stdin_.Get(), F_SETFL, ::fcntl(stdin_.Get(), F_GETFL) | O_NONBLOCK);
}

bool waylandPortalInput::send(std::string_view lineIn) {
  std::lock_guard lk(mu_);
  const std::string line(lineIn);
  if (sendFn_) return sendFn_(line);
  if (!stdin_) return false;
  const std::string data = line + "\n";
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
  while (done < data.size()) {
    const ssize_t n = ::write(stdin_.Get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdin_.Get(), POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  return true;
}

void waylandPortalInput::close() {
  std::lock_guard lk(mu_);
  stdin_.Reset();
}

namespace {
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

std::string mapLinuxKeySym(std::string_view name) {
  const std::string key = AsciiLower(TrimSpace(name));
  if (auto it = xdotoolTable().find(key); it != xdotoolTable().end()) return it->second;
  if (!name.empty() && name.size() <= 3 && (name[0] == 'f' || name[0] == 'F')) {
    std::string up(name);  // f5 -> F5
    for (char& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return up;
  }
  return std::string(name);
}

std::vector<std::string_view> splitKeyCombo(std::string_view keysIn) {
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

}  // namespace qrc
