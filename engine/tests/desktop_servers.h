#pragma once

// Test support: real display servers on private display numbers, started and stopped by the
// test. Each reports whether it could start, so a test can skip where a server is missing.

#include <memory>
#include <string>

#include "base/process.h"

namespace qrc::testing {

class XServer {
 public:
  // Xvfb with one screen of `width` x `height`.
  static std::unique_ptr<XServer> Xvfb(int width = 1920, int height = 1080);
  // Xorg with the dummy driver: real RandR outputs DUMMY0..DUMMY15 on a 3840x2160 screen.
  static std::unique_ptr<XServer> XorgDummy();
  ~XServer();

  const std::string& Display() const { return display_; }  // ":N"

 private:
  XServer() = default;
  static std::unique_ptr<XServer> start(const std::string& program,
                                        const std::vector<std::string>& args, std::string dir);
  std::unique_ptr<Process> proc_;
  std::string display_;
  std::string dir_;  // configuration and log
};

// sway with the headless backend, run as an unprivileged user (sway refuses root).
class SwayHeadless {
 public:
  static std::unique_ptr<SwayHeadless> Start();
  ~SwayHeadless();
  const std::string& Socket() const { return socket_; }           // SWAYSOCK
  const std::string& WaylandDisplay() const { return wayland_; }  // WAYLAND_DISPLAY
  const std::string& RuntimeDir() const { return runtime_; }

 private:
  SwayHeadless() = default;
  std::unique_ptr<Process> proc_;
  std::string runtime_, socket_, wayland_;
};

// Output of a command run without a shell, or "" when it failed.
std::string Run(const std::string& program, const std::vector<std::string>& args);

}  // namespace qrc::testing

namespace qrc::testing {

// A private PulseAudio server (PipeWire with pipewire-pulse, on its own D-Bus and runtime
// directory) with a 48 kHz null sink "vsink" as the default output.
class PulseServer {
 public:
  static std::unique_ptr<PulseServer> Start();
  ~PulseServer();
  const std::string& RuntimeDir() const { return runtime_; }
  // Plays a sine tone of `seconds` into the default sink, in the background.
  void PlayTone(int seconds);

 private:
  PulseServer() = default;
  std::string runtime_;
  std::vector<std::unique_ptr<Process>> procs_;
  std::vector<std::string> env_;
};

}  // namespace qrc::testing
