#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qrc {

// Compact JSON as every answer and message of the agent is written: object keys in ascending
// byte order, "<", ">", "&", U+2028 and U+2029 escaped so a document is safe inside HTML, invalid
// UTF-8 replaced by U+FFFD, and numbers in their shortest round-trip form ("1", not "1.0").
// nlohmann's dump() does none of the escaping and prints floats differently, hence this writer.
//
// Returns nullopt when the value cannot be written (NaN or an infinity) or nests deeper than
// kMaxJSONDepth.
std::optional<std::string> EncodeJSON(const nlohmann::json& value);

// Appends the encoding; false (with `out` unspecified past its old size) on failure.
bool AppendJSON(std::string& out, const nlohmann::json& value);

// The same, indented: one member or element per line, each level indented by `indent`, ": "
// after keys, empty objects and arrays as {} and [].
std::optional<std::string> EncodeJSONIndent(const nlohmann::json& value, const std::string& indent);

// Appends `s` as a JSON string literal with the escaping described above.
void AppendJSONString(std::string& out, std::string_view s);

inline constexpr int kMaxJSONDepth = 64;

// A value already encoded by the rules above, written verbatim where it is placed: for a
// record whose keys keep an order of their own rather than byte order. Held as a binary value
// of this subtype; any other binary value cannot be written.
inline constexpr std::uint8_t kRawJSONSubtype = 0x4a;
nlohmann::json RawJSON(std::string_view encoded);

// Parses untrusted JSON with a bounded nesting depth; nullopt for malformed or too deep input.
std::optional<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace qrc
