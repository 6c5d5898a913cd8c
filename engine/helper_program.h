#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/worker.h"

namespace qrc {

// How the agent runs one of its Python helper programs (texts embedded at build time, see
// cmake/embed.cmake): `<python3> -u -c <text> <args>...` with the system's interpreter
// (FindSystemPython3: the first python3 on PATH may lack the desktop's Python modules) and the
// environment of cleanLinuxHelperEnv. Unbuffered, so that every line the helper prints
// reaches the agent when printed. The caller sets the standard streams and the group.
// Fails ("python3 not found") when there is no Python 3.
Status HelperProcessOptions(std::string_view text, const std::vector<std::string>& args,
                            ProcessOptions& opts);

// A streaming helper (and whatever it started) is stopped one way, on cancellation and on
// every return alike: SIGTERM to its group, up to this grace for it to end, SIGKILL to the
// group, then it is reaped (Process::Stop, with the group signalled before the reaping).
inline constexpr std::chrono::milliseconds kHelperStopGrace{120};

// Options for a streaming helper: a group of its own and the stop grace above.
void StreamingHelperGroup(ProcessOptions& opts);

// Stops `helper` (Process::Stop) on a thread of its own as soon as `ctx` is cancelled, so that
// whoever cancels is not held by the grace. Destroying the watcher ends it (the stop, when it
// has begun, finishes first).
class HelperStopWatcher {
 public:
  HelperStopWatcher(std::stop_token ctx, Process& helper);

 private:
  Worker worker_;
};

}  // namespace qrc
