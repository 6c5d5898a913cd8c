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
    : thread_([this, ctx = std::move(ctx), &helper] {
        std::unique_lock lk(mu_);
        if (cv_.wait(lk, ctx, [this] { return done_; })) return;
        lk.unlock();
        try {
          helper.Stop();
        } catch (...) {
          // Signals and waits do not throw; nothing may leave this thread regardless.
        }
      }) {}

HelperStopWatcher::~HelperStopWatcher() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace qrc
