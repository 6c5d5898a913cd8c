#pragma once

#include <string>
#include <vector>

namespace qrc {

// WAYLAND_DISPLAY set (not blank), or else XDG_SESSION_TYPE "wayland" in any case.
bool IsWaylandSession();

// `preferred` ("/usr/bin/python3") when it is an executable file, else python3 from PATH,
// else "".
std::string FindSystemPython3(const std::string& preferred = "/usr/bin/python3");

// The agent's environment as "NAME=value" entries, in order.
std::vector<std::string> currentEnvironment();

// `env` without what would make the system's Python load a bundle's modules or libraries:
// PYTHONHOME, PYTHONPATH, LD_LIBRARY_PATH_ORIG, and an LD_LIBRARY_PATH that points into a
// self-unpacking bundle ("_MEI").
std::vector<std::string> cleanLinuxHelperEnv(
    const std::vector<std::string>& env = currentEnvironment());

// `env` for a helper that may talk to the session bus, such that it never starts a bus of its
// own: with no DBUS_SESSION_BUS_ADDRESS, the bus at $XDG_RUNTIME_DIR/bus when one listens
// there, else "disabled:". (Without it, GLib "autolaunches": with DISPLAY set it starts a
// dbus-daemon that outlives the helper and the agent.)
std::vector<std::string> withoutBusAutolaunch(std::vector<std::string> env);

// The same for the agent's own environment, so that no child (gdbus, a helper, a tool) ever
// autolaunches a bus. Runs once, early in start-up, before any thread or child.
void PreventBusAutolaunch();

}  // namespace qrc
