// The secure attention rule: which key names stand for Control, Alt and Delete.
#include "engine/input/secure_attention.h"

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "engine/input_channel.h"

namespace qrc {

unsigned secureAttentionParts(std::string_view part) {
  // Each name as each injection path reads it: the xdotool name (compared in any case, to
  // stay on the safe side of xdotool's own lookup) and the keysym of the Wayland channel.
  static constexpr std::string_view kCtrlNames[] = {"ctrl", "control", "control_l", "control_r"};
  static constexpr std::string_view kAltNames[] = {"alt", "alt_l", "alt_r", "meta_l", "meta_r"};
  static constexpr std::string_view kDeleteNames[] = {"delete", "kp_delete", "kp_decimal"};
  static constexpr int kCtrlSyms[] = {0xFFE3, 0xFFE4};                 // Control_L, Control_R
  static constexpr int kAltSyms[] = {0xFFE9, 0xFFEA, 0xFFE7, 0xFFE8};  // Alt_L/R, Meta_L/R
  static constexpr int kDeleteSyms[] = {0xFFFF, 0xFF9F, 0xFFAE};  // Delete, KP_Delete, KP_Decimal
  const auto in = [](const auto& set, const auto& v) {
    return std::find(std::begin(set), std::end(set), v) != std::end(set);
  };
  const std::string name = AsciiLower(mapLinuxKeySym(part));
  const int sym = mapKeySymInt(part);
  unsigned parts = 0;
  if (in(kCtrlNames, name) || in(kCtrlSyms, sym)) parts |= kSecureAttentionCtrl;
  if (in(kAltNames, name) || in(kAltSyms, sym)) parts |= kSecureAttentionAlt;
  if (in(kDeleteNames, name) || in(kDeleteSyms, sym)) parts |= kSecureAttentionDelete;
  return parts;
}

bool ComboIsSecureAttention(std::string_view keys) {
  unsigned parts = 0;
  for (std::string_view part : SplitKeyCombo(keys)) parts |= secureAttentionParts(part);
  return parts == kSecureAttentionAll;
}

}  // namespace qrc
