#pragma once

#include <functional>
#include <string>
#include <vector>

#include "admission/token_store.h"
#include "http/http.h"

namespace qrc {

// Adds routes beside the agent's own; used by test builds of the agent.
using RouteHook = std::function<void(http::Router&, TokenStore&)>;

// The agent's whole life: command line, start-up, serving, shutdown. Returns the exit status
// for the paths that end before serving; after serving it ends the process itself.
// `argvMemory`, when given, is the process's own argument strings, argvMemory[k] holding
// args[k]: the token option's value is wiped there right after parsing, so that other users
// no longer read it in /proc/PID/cmdline (`ps`).
int RunAgent(const std::vector<std::string>& args, const RouteHook& extraRoutes = {},
             char** argvMemory = nullptr);

}  // namespace qrc
