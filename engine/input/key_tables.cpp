// Key code tables: Windows virtual-key codes, Linux evdev codes and X key names.
#include "engine/input/key_tables.h"

#include <array>
#include <map>
#include <utility>

#include "base/strings.h"
#include "engine/input_channel.h"

namespace qrc {
namespace {

// The 87 pairs of the VK to evdev table.
constexpr std::array<std::pair<int, int>, 87> kVKEvdev = {{
    {27, 1},   {49, 2},    {50, 3},   {51, 4},   {52, 5},   {53, 6},   {54, 7},   {55, 8},
    {56, 9},   {57, 10},   {48, 11},  {189, 12}, {187, 13}, {8, 14},   {9, 15},   {81, 16},
    {87, 17},  {69, 18},   {82, 19},  {84, 20},  {89, 21},  {85, 22},  {73, 23},  {79, 24},
    {80, 25},  {219, 26},  {221, 27}, {13, 28},  {162, 29}, {17, 29},  {65, 30},  {83, 31},
    {68, 32},  {70, 33},   {71, 34},  {72, 35},  {74, 36},  {75, 37},  {76, 38},  {186, 39},
    {222, 40}, {192, 41},  {160, 42}, {16, 42},  {220, 43}, {90, 44},  {88, 45},  {67, 46},
    {86, 47},  {66, 48},   {78, 49},  {77, 50},  {188, 51}, {190, 52}, {191, 53}, {161, 54},
    {164, 56}, {18, 56},   {32, 57},  {20, 58},  {112, 59}, {113, 60}, {114, 61}, {115, 62},
    {116, 63}, {117, 64},  {118, 65}, {119, 66}, {120, 67}, {121, 68}, {122, 87}, {123, 88},
    {163, 97}, {165, 100}, {36, 102}, {38, 103}, {33, 104}, {37, 105}, {39, 106}, {35, 107},
    {40, 108}, {34, 109},  {45, 110}, {46, 111}, {91, 125}, {92, 126}, {93, 127},
}};

struct KeyTables {
  std::map<int, int> vkToEvdev, evdevToVK;
  KeyTables() {
    for (auto [vk, ev] : kVKEvdev) vkToEvdev[vk] = ev;
    // The side-specific VKs (160..165) win over the generic Shift, Control and Alt.
    for (auto [vk, ev] : kVKEvdev) {
      auto it = evdevToVK.find(ev);
      if (it == evdevToVK.end() || (vk >= 160 && vk <= 165)) evdevToVK[ev] = vk;
    }
  }
};

const KeyTables& keyTables() {
  static const KeyTables tables;  // filled once, read-only afterwards
  return tables;
}

// X key names in lower case to their evdev code, with xdotool's own short names of the
// modifiers.
const std::map<std::string, int>& evdevByName() {
  static const std::map<std::string, int> names = [] {
    std::map<std::string, int> m;
    for (int ev = 1; ev < 256; ++ev) {
      const std::string n = XdotoolKeyNameForEvdev(ev);
      if (!n.empty()) m.emplace(AsciiLower(n), ev);
    }
    m.emplace("ctrl", 29);
    m.emplace("control", 29);
    m.emplace("shift", 42);
    m.emplace("alt", 56);
    m.emplace("super", 125);
    return m;
  }();
  return names;
}

}  // namespace

int KVMVKToEvdev(std::int64_t vk) {
  const auto& t = keyTables().vkToEvdev;
  if (vk <= 0 || vk > 255) return 0;
  const auto it = t.find(static_cast<int>(vk));
  return it == t.end() ? 0 : it->second;
}

int KVMEvdevToVK(std::int64_t evdev) {
  const auto& t = keyTables().evdevToVK;
  if (evdev <= 0 || evdev > 1023) return 0;
  const auto it = t.find(static_cast<int>(evdev));
  return it == t.end() ? 0 : it->second;
}

std::string XdotoolKeyNameForEvdev(std::int64_t evdev) {
  // X key names by evdev code; the digits and letters are their own names.
  static const std::map<std::int64_t, std::string_view> kNames = {
      {1, "Escape"},
      {2, "1"},
      {3, "2"},
      {4, "3"},
      {5, "4"},
      {6, "5"},
      {7, "6"},
      {8, "7"},
      {9, "8"},
      {10, "9"},
      {11, "0"},
      {12, "minus"},
      {13, "equal"},
      {14, "BackSpace"},
      {15, "Tab"},
      {16, "q"},
      {17, "w"},
      {18, "e"},
      {19, "r"},
      {20, "t"},
      {21, "y"},
      {22, "u"},
      {23, "i"},
      {24, "o"},
      {25, "p"},
      {26, "bracketleft"},
      {27, "bracketright"},
      {28, "Return"},
      {29, "Control_L"},
      {30, "a"},
      {31, "s"},
      {32, "d"},
      {33, "f"},
      {34, "g"},
      {35, "h"},
      {36, "j"},
      {37, "k"},
      {38, "l"},
      {39, "semicolon"},
      {40, "apostrophe"},
      {41, "grave"},
      {42, "Shift_L"},
      {43, "backslash"},
      {44, "z"},
      {45, "x"},
      {46, "c"},
      {47, "v"},
      {48, "b"},
      {49, "n"},
      {50, "m"},
      {51, "comma"},
      {52, "period"},
      {53, "slash"},
      {54, "Shift_R"},
      {56, "Alt_L"},
      {57, "space"},
      {58, "Caps_Lock"},
      {59, "F1"},
      {60, "F2"},
      {61, "F3"},
      {62, "F4"},
      {63, "F5"},
      {64, "F6"},
      {65, "F7"},
      {66, "F8"},
      {67, "F9"},
      {68, "F10"},
      {87, "F11"},
      {88, "F12"},
      {97, "Control_R"},
      {100, "Alt_R"},
      {102, "Home"},
      {103, "Up"},
      {104, "Prior"},
      {105, "Left"},
      {106, "Right"},
      {107, "End"},
      {108, "Down"},
      {109, "Next"},
      {110, "Insert"},
      {111, "Delete"},
      {125, "Super_L"},
      {126, "Super_R"},
      {127, "Menu"},
  };
  const auto it = kNames.find(evdev);
  return it == kNames.end() ? std::string() : std::string(it->second);
}


std::string keyIdForEvdev(std::int64_t evdev) {
  if (evdev < 1 || evdev > 1023) return "";
  return "e" + std::to_string(evdev);
}

std::string keyIdForName(std::string_view name) {
  const std::string mapped = mapLinuxKeySym(name);
  if (mapped.empty()) return "";
  std::string lower = AsciiLower(mapped);
  const auto& names = evdevByName();
  if (auto it = names.find(lower); it != names.end()) return keyIdForEvdev(it->second);
  return "n" + lower;
}

}  // namespace qrc
