#include "base/flags.h"

#include <charconv>
#include <limits>

namespace qrc {

bool parseInt64(const std::string& text, std::int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return false;
    out = mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                          : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > kMax) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

bool parseBool(const std::string& t, bool& out) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    out = false;
    return true;
  }
  return false;
}

void FlagSet::Int(const std::string& name, std::int64_t* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), std::to_string(*target)};
}

void FlagSet::String(const std::string& name, std::string* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), *target};
}

void FlagSet::Bool(const std::string& name, bool* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), *target ? "true" : "false"};
}

bool FlagSet::set(const std::string& name, Flag& flag, const std::string& value) {
  bool ok = std::visit(
      [&](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return parseInt64(value, *target);
        } else if constexpr (std::is_same_v<T, bool>) {
          return parseBool(value, *target);
        } else {
          *target = value;
          return true;
        }
      },
      flag.target);
  if (!ok) error_ = "invalid value \"" + value + "\" for flag -" + name;
  return ok;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  positional_.clear();
  places_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a lone "-" is positional too
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the flags and is consumed
      break;
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Result::kError;
    }
    std::string name = body;
    std::string value;
    bool hasValue = false;
    ValuePlace place{i, 0};
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
      place.offset = dashes + eq + 1;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Result::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Result::kError;
    }
    Flag& flag = it->second;
    if (std::holds_alternative<bool*>(flag.target)) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Result::kError;
      }
      value = args[++i];
      place = {i, 0};
    }
    if (hasValue || !std::holds_alternative<bool*>(flag.target)) places_[name].push_back(place);
    if (!set(name, flag, value)) return Result::kError;
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

std::vector<FlagSet::ValuePlace> FlagSet::ValuePlaces(const std::string& name) const {
  const auto it = places_.find(name);
  return it == places_.end() ? std::vector<ValuePlace>{} : it->second;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (std::holds_alternative<std::int64_t*>(flag.target)) out += " int";
    if (std::holds_alternative<std::string*>(flag.target)) out += " string";
    out += "\n    \t" + flag.help;
    if (std::holds_alternative<std::string*>(flag.target)) {
      if (!flag.defaultText.empty()) out += " (default \"" + flag.defaultText + "\")";
    } else if (flag.defaultText != "0" && flag.defaultText != "false") {
      out += " (default " + flag.defaultText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qrc
