#pragma once

#include <string_view>

namespace qrc {

// The secure attention sequence (Control, Alt and Delete held together) is reserved to the
// local user and to remote callers granted it. Each key name counts for the parts of the
// sequence it stands for, in any spelling that injection maps to them: left or right keys, the
// keypad's Delete, the names of either injection path.
enum SecureAttentionPart : unsigned {
  kSecureAttentionCtrl = 1,
  kSecureAttentionAlt = 2,
  kSecureAttentionDelete = 4,
  kSecureAttentionAll = 7,
};
unsigned secureAttentionParts(std::string_view keyName);

// Whether injecting the key combination `keys` would press Control, Alt and Delete together,
// in any order.
bool ComboIsSecureAttention(std::string_view keys);

}  // namespace qrc
