#include "base/json_write.h"

#include "base/utf8.h"

#include <charconv>
#include <cmath>

namespace qrc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

bool appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  // Plain decimal notation in the usual range, exponent form for very large or small values,
  // as JavaScript prints numbers.
  const double a = std::fabs(f);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7"
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out += s[n - 1];
      return true;
    }
  }
  out.append(s);
  return true;
}

bool append(std::string& out, const nlohmann::json& v, int depth, const std::string* indent);

void newline(std::string& out, const std::string* indent, int depth) {
  if (!indent) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += *indent;
}

bool append(std::string& out, const nlohmann::json& v, int depth) {
  return append(out, v, depth, nullptr);
}

bool append(std::string& out, const nlohmann::json& v, int depth, const std::string* indent) {
  if (depth > kMaxJSONDepth) return false;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return true;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case T::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case T::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case T::number_float:
      return appendFloat(out, v.get<double>());
    case T::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return true;
    case T::binary:
      return false;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        if (!append(out, e, depth + 1, indent)) return false;
      }
      if (!v.empty()) newline(out, indent, depth);
      out += ']';
      return true;
    }
    case T::object: {
      // The default object type is an ordered std::map<std::string, ...>, whose order is
      // std::char_traits<char>::lt: unsigned byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        AppendJSONString(out, k);
        out += indent ? ": " : ":";
        if (!append(out, e, depth + 1, indent)) return false;
      }
      if (!v.empty()) newline(out, indent, depth);
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // beginning of the pending run of bytes copied as they are
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          appendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      appendUnicodeEscape(out, cp);
      start = i + n;
    }
    i += n;
  }
  flush();
  out += '"';
}

bool AppendJSON(std::string& out, const nlohmann::json& value) {
  return append(out, value, 0);
}

std::optional<std::string> EncodeJSON(const nlohmann::json& value) {
  std::string out;
  if (!append(out, value, 0)) return std::nullopt;
  return out;
}

std::optional<std::string> EncodeJSONIndent(const nlohmann::json& value,
                                            const std::string& indent) {
  std::string out;
  if (!append(out, value, 0, &indent)) return std::nullopt;
  return out;
}

std::optional<nlohmann::json> ParseJSON(std::string_view text) {
  bool tooDeep = false;
  auto cb = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxJSONDepth) tooDeep = true;
    return !tooDeep;
  };
  auto v = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (tooDeep || v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace qrc
