#pragma once

#include <optional>
#include <string>

#include "base/status.h"

namespace qrc {

// A Status as tests compare it with an expected text: nullopt when ok, else its message
// (gtest then prints both sides).
inline std::optional<std::string> FailureText(const Status& s) {
  if (s.ok()) return std::nullopt;
  return s.message();
}
template <class T>
std::optional<std::string> FailureText(const Result<T>& r) {
  return FailureText(r.error());
}

}  // namespace qrc
