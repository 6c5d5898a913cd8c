#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qrc {

// Removes leading and trailing white space as Unicode defines it (ASCII space, \t \n \v \f \r,
// U+0085, U+00A0 and the Unicode space separators), so that values pasted from any editor
// compare equal to what the client sent.
std::string_view TrimSpace(std::string_view s);

std::string AsciiLower(std::string_view s);

// Case-insensitive comparison over ASCII letters only.
bool EqualFoldAscii(std::string_view a, std::string_view b);

bool StartsWithFoldAscii(std::string_view s, std::string_view prefix);

// A double-quoted literal with backslash escapes: printable text as it is, \n \t and friends
// for control characters, \xNN for bytes that are not UTF-8, \uNNNN for other unprintables.
std::string Quote(std::string_view s);

// How a duration is written in log lines and messages.
enum class DurationStyle {
  kSecondsOrMilliseconds,  // whole seconds as "30s", anything else as "1500ms"
  kHoursMinutesSeconds,    // "750ms" below a second, else "2h0m3s", "1m5.25s", "30s"
};

std::string DurationText(std::chrono::milliseconds d, DurationStyle style);

}  // namespace qrc
