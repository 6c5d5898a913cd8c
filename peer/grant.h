#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace qrc {

// What a verified peer ticket allows; a caller admitted by local token has none and every
// right. Field names are the JSON keys.
struct PeerSessionGrant {
  bool is_peer = true;
  bool valid = false;
  std::string reason;
  std::string mode;
  std::string jti;
  std::string caller_sub;
  std::string caller_pc;
  std::string caller_name;
  std::vector<std::string> perms;
  bool can_view = false;
  bool can_input = false;
  bool can_extend = false;
  bool can_files = false;
  bool can_uac = false;
  std::int64_t exp = 0;
};

nlohmann::json ToJSON(const PeerSessionGrant& g);

}  // namespace qrc
