#pragma once

#include <string>
#include <vector>

namespace qrc {

// The agent's whole life: command line, start-up, serving, shutdown. Returns the exit status
// for the paths that end before serving; after serving it ends the process itself.
int RunAgent(const std::vector<std::string>& args);

}  // namespace qrc
