#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace qrc {

// How the agent runs one of its Python helper programs (texts embedded at build time, see
// cmake/helpers.cmake): `<python3> -u -c <text> <args>...` with the system's interpreter
// (findSystemPython3: the first python3 on PATH may lack the desktop's Python modules) and the
// environment of cleanLinuxHelperEnv. Unbuffered, so that every line the helper prints
// reaches the agent when printed. The caller sets the standard streams and the group.
// False, with `error` set, when there is no Python 3.
bool helperProcessOptions(std::string_view text, const std::vector<std::string>& args,
                          ProcessOptions& opts, std::string& error);

}  // namespace qrc
