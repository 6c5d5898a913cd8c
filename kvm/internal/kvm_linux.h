#pragma once

// What kvm_linux.cpp shares with the folder's tests, beside kvm/kvm_linux.h. Other folders never
// include it (cmake/layers.cmake).

#include <cstddef>
#include <optional>
#include <string>

namespace qrc {

// The folder of the inbound status file and the clipboard cache: "/tmp" (tests point it
// elsewhere).
std::string kvmTmpDir();
void setKVMTmpDirForTesting(std::string dir);

std::string kvmInboundLockPath();
std::string kvmClipCachePath();
// At most `maxBytes` from the start of `name` in the folder `dir`: nullopt when it is missing,
// a link, no regular file, or belongs to another user.
std::optional<std::string> readOwnFileHead(const std::string& dir, const std::string& name,
                                           std::size_t maxBytes);

// WAYLAND_DISPLAY set and a GNOME, Ubuntu or Pop desktop (XDG_CURRENT_DESKTOP, DESKTOP_SESSION).
bool isGnomeWaylandSession();

}  // namespace qrc
