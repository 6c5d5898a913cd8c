#pragma once

// The one way an operation that can fail says so: `Status` (ok, or an error with its text) and
// `Result<T>` (a value, or the failed Status). `std::optional` stays for "maybe absent" and
// `std::error_code` for the socket layers (transport, http), which map it to text at their edge.
//
// Written here rather than taken from Boost: `boost::system::result` (1.81) reports through an
// error_code-like type and its value() throws on an error, while our errors are texts that go
// verbatim into log lines and answers, and nothing here may throw. std::expected is C++23.
//
// Neither converts to bool: `if (auto x = f())` would read as success for one function and as
// failure for the next, so callers ask `ok()`.

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace qrc {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  // An error with its text, as callers print it (the text may be empty: it still failed).
  static Status Error(std::string message) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const noexcept { return !failed_; }
  // The error's text; empty when ok.
  const std::string& message() const& noexcept { return message_; }
  std::string message() && noexcept { return std::move(message_); }

 private:
  bool failed_ = false;
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): `return value;` and `return status;` read best
  Result(T value) : value_(std::move(value)) {}
  // A failed Status. Handing an ok one without a value is a bug; it stays a failure.
  Result(Status error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(!error_.ok());
    if (error_.ok()) error_ = Status::Error("");
  }

  bool ok() const noexcept { return value_.has_value(); }
  // The value; only when ok().
  T& value() & noexcept {
    assert(ok());
    return *value_;
  }
  const T& value() const& noexcept {
    assert(ok());
    return *value_;
  }
  T&& value() && noexcept {
    assert(ok());
    return std::move(*value_);
  }
  // Ok when there is a value, else the failure.
  const Status& error() const& noexcept { return error_; }
  Status error() && noexcept { return std::move(error_); }
  const std::string& message() const noexcept { return error_.message(); }

 private:
  std::optional<T> value_;
  Status error_;
};

}  // namespace qrc
