#pragma once

// Typed reads of JSON object members, with the rules of a strict record decoder: a missing or
// null member leaves the target as it is; a member of another type is an error (false).
// Integers must be written as integers (1.0 is not one) and fit in 64 bits.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qrc::jsonf {

inline bool Int(const nlohmann::json& o, const char* key, std::int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

inline bool Number(const nlohmann::json& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

inline bool String(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

inline bool Bool(const nlohmann::json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// An array of strings; null elements read as "".
inline bool Strings(const nlohmann::json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.clear();
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

// An object member (null or missing reads as an empty object); false for another type.
inline bool Object(const nlohmann::json& o, const char* key, nlohmann::json& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    out = nlohmann::json::object();
    return true;
  }
  if (!it->is_object()) return false;
  out = *it;
  return true;
}

}  // namespace qrc::jsonf
