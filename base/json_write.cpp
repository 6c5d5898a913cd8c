#include "base/json_write.h"

#include "base/escape.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace qrc {
namespace {

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  appendHex(out, cp, 4);
}

// "<", ">", "&", U+2028 and U+2029 escaped so a document is safe inside HTML and script text;
// a byte that is not UTF-8 becomes U+FFFD.
struct JSONStringRules {
  static bool escapesAscii(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  static void appendAscii(std::string& out, unsigned char c) {
    if (!appendSharedEscape(out, c)) appendUnicodeEscape(out, c);
  }
  static void appendInvalid(std::string& out, unsigned char) { out += "\\ufffd"; }
  static bool escapesCodePoint(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }
  static void appendCodePoint(std::string& out, char32_t cp) {
    appendUnicodeEscape(out, static_cast<unsigned>(cp));
  }
};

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
    case T::binary: {
      const auto& b = v.get_binary();
      if (!b.has_subtype() || b.subtype() != kRawJSONSubtype) return false;
      out.append(b.begin(), b.end());
      return true;
    }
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

nlohmann::json RawJSON(std::string_view encoded) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(encoded.begin(), encoded.end()),
                                kRawJSONSubtype);
}

void AppendJSONString(std::string& out, std::string_view s) {
  appendEscapedString<JSONStringRules>(out, s);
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

namespace {

// Builds the value from the parser's events with a depth count. nlohmann's parse callback
// rescans the enclosing container after every closed object, which makes a long array of
// objects quadratic; this builder does constant work per event, so parsing is linear.
class BoundedBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }  // not produced by JSON text

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  json& result() { return root_; }

 private:
  // A value's depth is the number of containers around it, as in the encoder: the same
  // documents pass both ways.
  bool tooDeep() const { return open_.size() > static_cast<std::size_t>(kMaxJSONDepth); }

  // Where the next value goes. Only the innermost open container ever grows, so pointers to
  // the open containers stay valid.
  json* place(json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    if (tooDeep()) return false;
    place(std::move(v));
    return true;
  }
  bool open(json&& v) {
    if (tooDeep()) return false;
    open_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;
  json::string_t key_;
};

}  // namespace

std::optional<nlohmann::json> ParseJSON(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input and would ignore what follows;
  // JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    BoundedBuilder b;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &b)) return std::nullopt;
    return std::move(b.result());
  } catch (const std::exception&) {  // out of memory on a huge document
    return std::nullopt;
  }
}

}  // namespace qrc
