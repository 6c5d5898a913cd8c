// Tool output that is read through the agent's own runner: stand-ins on PATH print the input
// as swaymsg, hyprctl, wlr-randr, gdctl, xrandr and pactl would, and the callers that start
// those tools parse it (the compositor's headless outputs, the monitor list of each desktop,
// the default sink that audio capture records).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "engine/engine_linux.h"
#include "engine/internal/capture_audio.h"
#include "engine/monitors.h"
#include "fuzz/fuzz_support.h"
#include "vdd/vdd_linux.h"

namespace {

using namespace std::chrono_literals;
using qrc::fuzz::Check;

struct Rig {
  std::string dir;
  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrc-fuzz-tools-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    for (const char* tool : {"swaymsg", "hyprctl", "wlr-randr", "gdctl", "xrandr", "pactl"}) {
      const std::string path = dir + "/" + tool;
      std::ofstream(path) << "#!/bin/sh\nexec cat '" << dir << "/out'\n";
      ::chmod(path.c_str(), 0755);
    }
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    qrc::SetDesktopToolDeadline(5s);
  }
  void output(std::string_view text) {
    std::ofstream(dir + "/out", std::ios::binary | std::ios::trunc) << text;
  }
};

void desktop(const char* hypr, const char* wayland, const char* sway) {
  for (auto [name, value] : {std::pair{"HYPRLAND_INSTANCE_SIGNATURE", hypr},
                             {"WAYLAND_DISPLAY", wayland},
                             {"SWAYSOCK", sway}}) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;
  qrc::fuzz::ByteReader in(data, size);
  const std::uint8_t which = in.Byte();
  rig->output(in.Rest());
  switch (which % 4) {
    case 0:
    case 1: {  // sway, then Hyprland: their headless outputs
      which % 4 == 0 ? desktop(nullptr, "wayland-1", "/run/sway.sock")
                     : desktop("sig", "wayland-1", nullptr);
      const auto [backend, names] = qrc::DetectWaylandHeadlessBackend();
      Check(!backend.empty() || names.empty(), "outputs without a backend");
      for (std::size_t i = 0; i < names.size(); ++i) {
        Check(qrc::AsciiLower(names[i]).starts_with("headless-"), "not a headless output",
              names[i]);
        Check(i == 0 || !(names[i] < names[i - 1]), "headless outputs out of order");
      }
      break;
    }
    case 2: {  // the monitor list of whichever desktop the flags name
      switch ((which >> 2) % 3) {
        case 0:
          desktop("sig", "wayland-1", nullptr);
          break;
        case 1:
          desktop(nullptr, "wayland-1", nullptr);
          break;
        default:
          desktop(nullptr, nullptr, nullptr);
          break;
      }
      const auto list = qrc::ListMonitorsFromTools();
      Check(!list.empty(), "empty monitor list");
      for (const auto& m : list) {
        Check(m.Width >= 1 && m.Width <= qrc::kMaxMonitorSide && m.Height >= 1 &&
                  m.Height <= qrc::kMaxMonitorSide,
              "monitor size outside what a capture can take", m.Name);
      }
      break;
    }
    case 3: {  // the default sink: the recorder's --device argument
      const std::string source = qrc::detectLinuxMonitorAudioSource();
      Check(source == "@DEFAULT_MONITOR@" || source.ends_with(".monitor"), "odd audio source",
            source);
      Check(source.find_first_of(std::string("\0\n\r", 3)) == std::string::npos,
            "audio source that is not one argument of one line", source);
      break;
    }
  }
  return 0;
}
