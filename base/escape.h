#pragma once
// Inside base/: the one loop behind both string escapers (Quote's literal, AppendJSONString's
// JSON string). Each gives its rules as a struct of static functions, so the loop is compiled
// for each with no indirection; the loop copies every run of bytes that needs no escape at once.

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace qrc {

inline constexpr char kLowerHex[] = "0123456789abcdef";

// `digits` lower-case hex digits of `v`, most significant first.
inline void appendHex(std::string& out, unsigned v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// The backslash escapes a C literal and a JSON string share: \" \\ \b \f \n \r \t. False
// (and nothing written) for any other byte.
inline bool appendSharedEscape(std::string& out, unsigned char c) {
  const char* e = nullptr;
  switch (c) {
    case '"':
      e = "\\\"";
      break;
    case '\\':
      e = "\\\\";
      break;
    case '\b':
      e = "\\b";
      break;
    case '\f':
      e = "\\f";
      break;
    case '\n':
      e = "\\n";
      break;
    case '\r':
      e = "\\r";
      break;
    case '\t':
      e = "\\t";
      break;
    default:
      return false;
  }
  out += e;
  return true;
}

// Rules: bool escapesAscii(unsigned char); void appendAscii(std::string&, unsigned char) for
// those it escapes; void appendInvalid(std::string&, unsigned char) for a byte that starts no
// well-formed UTF-8 sequence; bool escapesCodePoint(char32_t) and
// void appendCodePoint(std::string&, char32_t) for the other characters.
template <class Rules>
void appendEscapedString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // beginning of the pending run of bytes copied as they are
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (Rules::escapesAscii(c)) {
        flush();
        Rules::appendAscii(out, c);
        start = i + 1;
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      flush();
      Rules::appendInvalid(out, c);
      start = ++i;
      continue;
    }
    if (Rules::escapesCodePoint(cp)) {
      flush();
      Rules::appendCodePoint(out, cp);
      start = i + n;
    }
    i += n;
  }
  flush();
  out += '"';
}

}  // namespace qrc
