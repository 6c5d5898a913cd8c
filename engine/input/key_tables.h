#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qrc {

// Key code tables shared by every source of key input.

// Windows virtual-key code to Linux evdev key code; 0 when unknown.
int KVMVKToEvdev(std::int64_t vk);
// The inverse; where a generic and a side-specific VK share a code the left or right one wins.
int KVMEvdevToVK(std::int64_t evdev);

// The xdotool key name of a Linux evdev key code (the keys of a standard keyboard: letters,
// digits, punctuation, modifiers, function and navigation keys), "" for any other code. A key
// known only by its code, such as the release of a key still held when a link ends, must still
// reach xdotool, which takes names only.
std::string XdotoolKeyNameForEvdev(std::int64_t evdev);

// The desktop key a key name presses when injected by name: "e<evdev>" for a key of the
// standard keyboard, whatever its spelling (ctrl, Control_L and control_l are one key),
// "n<name in lower case>" for another name xdotool takes, "" for a name that injects nothing.
std::string keyIdForName(std::string_view name);
// The desktop key of an evdev code: "e<evdev>", "" outside the key code range.
std::string keyIdForEvdev(std::int64_t evdev);

}  // namespace qrc
