#include "engine/helper_program.h"

#include "engine/desktop_probes.h"

namespace qrc {

bool helperProcessOptions(std::string_view text, const std::vector<std::string>& args,
                          ProcessOptions& opts, std::string& error) {
  const std::string python = findSystemPython3();
  if (python.empty()) {
    error = "python3 not found";
    return false;
  }
  opts.program = python;
  opts.args = {"-u", "-c", std::string(text)};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = WithoutBusAutolaunch(cleanLinuxHelperEnv());
  // The helpers stop what they started (encoders, Mutter sessions) on SIGTERM.
  opts.deathSignal = SIGTERM;
  return true;
}

}  // namespace qrc
