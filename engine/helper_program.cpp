#include "engine/helper_program.h"

#include "engine/desktop_probes.h"

namespace qrc {

Status HelperProcessOptions(std::string_view text, const std::vector<std::string>& args,
                            ProcessOptions& opts) {
  const std::string python = FindSystemPython3();
  if (python.empty()) return Status::Error("python3 not found");
  opts.program = python;
  opts.args = {"-u", "-c", std::string(text)};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = withoutBusAutolaunch(cleanLinuxHelperEnv());
  // The helpers stop what they started (encoders, Mutter sessions) on SIGTERM.
  opts.deathSignal = SIGTERM;
  return {};
}

void StreamingHelperGroup(ProcessOptions& opts) {
  opts.ownGroup = true;
  opts.stopGrace = kHelperStopGrace;
}

HelperStopWatcher::HelperStopWatcher(std::stop_token ctx, Process& helper)
    : worker_("[NativeEngine/Linux] The helper stop watcher",
              [ctx = std::move(ctx), &helper](std::stop_token own) {
                // The stream's cancellation is relayed into a wake-up; the watcher's own stop
                // (its end) wins when both came.
                WakeSignal cancelled;
                const std::stop_callback relay(ctx, [&cancelled] { cancelled.Set(); });
                while (!cancelled.WaitFor(own, std::chrono::minutes(1))) {
                  if (own.stop_requested()) return;
                }
                helper.Stop();
              }) {}

}  // namespace qrc
