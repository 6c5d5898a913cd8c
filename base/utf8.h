#pragma once

#include <cstddef>
#include <string_view>

namespace qrc {

// Decodes the well-formed UTF-8 sequence at s[i] into `cp` and returns its length, or 0 when
// the bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace qrc
