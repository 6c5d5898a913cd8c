#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrc {

// RFC 4648 Base64 in both alphabets, with or without "=" padding. OpenSSL only offers the
// padded standard form, and its decoder tolerates white space, hence these strict ones.
enum class Base64Alphabet { kStandard, kURL };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad);

// Decodes exactly one of the four forms: characters outside `alphabet` fail, "=" fails unless
// `pad` (and then it must complete the last quantum), and a length no encoding can have fails.
std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad);

}  // namespace qrc
