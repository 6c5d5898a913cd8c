// What the injection backends share: button codes, typing deadlines and typable text.
#include <algorithm>

#include "base/process.h"
#include "base/utf8.h"
#include "engine/input/backend.h"

namespace qrc {

int evdevButton(int button) {
  return button == 1 ? 273 : button == 2 ? 274 : 272;
}
int xdotoolButton(int button) {
  return button == 1 ? 3 : button == 2 ? 2 : 1;
}
const char* ydotoolButton(int button) {
  return button == 1 ? "0xC1" : button == 2 ? "0xC2" : "0xC0";
}

// Typing takes time in proportion to the text (a key event and a server round trip per
// character): a long paste gets that time on top of the usual deadline, up to a bound.
std::chrono::milliseconds typingDeadline(std::size_t bytes) {
  constexpr auto kPerByte = std::chrono::milliseconds(10);
  constexpr auto kMost = std::chrono::milliseconds(120000);
  const auto n = static_cast<long long>(std::min<std::size_t>(bytes, 1 << 20));
  return std::min<std::chrono::milliseconds>(kCaptureDeadline + kPerByte * n, kMost);
}

// Text for `xdotool type` and `ydotool type`, which get it as one argument: tabs stay, line
// ends become line feeds (both type Return, as on the Wayland channel), other control
// characters are dropped, and a malformed byte stands for U+FFFD.
std::string typableText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp == '\r') {
      out += '\n';
    } else if (cp == '\t' || cp == '\n' || (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp > 0x9F))) {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace qrc
