#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace qrc {

// Command-line flags with the conventions the agent's callers use: "-x" and "--x" are the same
// flag; a value follows "=" or is the next argument, except for booleans, which are set by
// naming them ("-b=false" to clear); parsing stops at the first non-flag argument, at "--" or
// at a lone "-". Written here because neither CLI11 nor Boost.Program_options accepts
// single-dash long names without prefix matching.
class FlagSet {
 public:
  enum class Result { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The pointers must outlive Parse; each holds its default on entry.
  void Int(const std::string& name, std::int64_t* target, std::string help);
  void String(const std::string& name, std::string* target, std::string help);
  void Bool(const std::string& name, bool* target, std::string help);

  // kHelp for -h/-help/--help; kError with Error() set for anything malformed.
  Result Parse(const std::vector<std::string>& args);

  // Where the values of flag `name` stood in the arguments of the last Parse, each given of
  // it: the argument's index and the value's offset in it ("-x=v": just after "="; "-x v": 0
  // in the argument after the flag). Lets a caller wipe a secret from the process's own copy.
  struct ValuePlace {
    std::size_t arg;
    std::size_t offset;
    bool operator==(const ValuePlace&) const = default;
  };
  std::vector<ValuePlace> ValuePlaces(const std::string& name) const;

  const std::string& Error() const { return error_; }
  const std::vector<std::string>& Positional() const { return positional_; }

  // Every flag in name order, with its help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::variant<std::int64_t*, std::string*, bool*> target;
    std::string help;
    std::string defaultText;
  };
  bool set(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> positional_;
  std::map<std::string, std::vector<ValuePlace>> places_;
};

// Integer in the forms a command line accepts: optional sign, then decimal, 0x hex, 0o or
// leading-0 octal, or 0b binary. False on anything else or on overflow.
bool parseInt64(const std::string& text, std::int64_t& out);

// 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
bool parseBool(const std::string& text, bool& out);

}  // namespace qrc
