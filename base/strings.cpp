#include "base/strings.h"

#include "base/escape.h"
#include "base/utf8.h"

namespace qrc {
namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t spaceEndingAt(std::string_view s, size_t end) {
  if (isAsciiSpace(static_cast<unsigned char>(s[end - 1]))) return 1;
  // Multi-byte spaces are 2 or 3 bytes long.
  for (size_t len = 2; len <= 3 && len <= end; ++len) {
    char32_t cp = 0;
    if (DecodeUTF8(s, end - len, cp) == len && isUnicodeSpace(cp)) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto c = static_cast<unsigned char>(s[begin]);
    if (isAsciiSpace(c)) {
      ++begin;
      continue;
    }
    char32_t cp = 0;
    const size_t n = c >= 0x80 ? DecodeUTF8(s, begin, cp) : 0;
    if (n == 0 || !isUnicodeSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = spaceEndingAt(s.substr(0, end), end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool StartsWithFoldAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

namespace {

// Go's strconv.Quote, as far as this tree's text goes: \xNN for bytes that are not UTF-8, \u00NN
// for the C1 controls.
struct QuoteRules {
  static bool escapesAscii(unsigned char c) { return c < 0x20 || c == 0x7F || c == '"' || c == '\\'; }
  static void appendAscii(std::string& out, unsigned char c) {
    if (appendSharedEscape(out, c)) return;
    if (c == '\a') {
      out += "\\a";
    } else if (c == '\v') {
      out += "\\v";
    } else {
      appendInvalid(out, c);
    }
  }
  static void appendInvalid(std::string& out, unsigned char c) {
    out += "\\x";
    appendHex(out, c, 2);
  }
  static bool escapesCodePoint(char32_t cp) { return cp < 0xA0; }  // C1 controls
  static void appendCodePoint(std::string& out, char32_t cp) {
    out += "\\u00";
    appendHex(out, static_cast<unsigned>(cp), 2);
  }
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  appendEscapedString<QuoteRules>(out, s);
  return out;
}

std::string DurationText(std::chrono::milliseconds d, DurationStyle style) {
  const long long ms = d.count();
  if (style == DurationStyle::kSecondsOrMilliseconds) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
  }
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    std::string f = std::to_string(frac + 1000).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace qrc
