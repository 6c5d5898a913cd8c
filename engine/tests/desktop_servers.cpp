/*
 * Starts real display and sound servers for tests and returns objects that own the processes and
 * their temporary directories. Each start function returns null if a needed program is absent or
 * the server does not become ready in time. Readiness is read from the server itself: a display
 * number on a pipe, an IPC socket file, or an answer to pactl. Destructors stop the processes
 * first and then remove the directory, and a start that fails midway relies on the same cleanup.
 */
#include "engine/tests/desktop_servers.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qrc::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// mkdtemp writes the chosen suffix into the string's own buffer, hence the non-const data(). The
// caller has to remove the directory.
std::string makeTempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// Automatic input devices are off, so this server leaves the host's keyboard and mouse alone. Both
// modelines give 60 Hz: 148.50 MHz / (2200 * 1125) and 74.25 MHz / (1650 * 750). The virtual size
// leaves room to grow beyond either mode.
constexpr const char* kDummyConf = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "mon0"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
    Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
    Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
    Identifier "screen0"
    Device "dummy"
    Monitor "mon0"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 3840 2160
        Modes "1920x1080" "1280x720"
    EndSubSection
EndSection
)";
}  // namespace

// A failed or timed-out command gives the same empty string as one that printed nothing.
std::string Run(const std::string& program, const std::vector<std::string>& args) {
  auto r = RunCapture({program, args}, 20s);
  return r.Ok() ? r.out : std::string();
}

// Takes over dir once the object exists, so later failures remove it through the destructor. If
// the program is not found, dir is still the caller's to remove.
std::unique_ptr<XServer> XServer::start(const std::string& program,
                                        const std::vector<std::string>& args, std::string dir) {
  if (LookPath(program).empty()) return nullptr;
  std::unique_ptr<XServer> x(new XServer());
  x->dir_ = std::move(dir);
  ProcessOptions opts{program, args};
  opts.out = Stdio::kPipe;  // -displayfd 1: the display number arrives here once it is ready
  opts.ownGroup = true;
  auto made = Process::Start(opts);
  if (!made.ok()) return nullptr;
  x->proc_ = std::move(made).value();
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The number may arrive in pieces, and only the newline shows it is complete: "9" then "9\n"
  // becomes ":99".
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{x->proc_->Stdout().Get(), POLLIN, 0};
    // The short poll lets the loop check the deadline again while the server is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    // End of file means the server closed its end, so no number will follow.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  if (number.find('\n') == std::string::npos) return nullptr;
  x->display_ = ":" + number.substr(0, number.find('\n'));
  return x;
}

std::unique_ptr<XServer> XServer::Xvfb(int width, int height) {
  return start("Xvfb",
               {"-displayfd", "1", "-screen", "0",
                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                "-noreset"},
               "");
}

std::unique_ptr<XServer> XServer::XorgDummy() {
  if (!fs::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) return nullptr;
  const std::string dir = makeTempDir("qrc-xorg");
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before Xorg starts.
  std::ofstream(dir + "/xorg.conf") << kDummyConf;
  auto x = start("Xorg",
                 {"-displayfd", "1", "-config", dir + "/xorg.conf", "-noreset", "-nolisten", "tcp",
                  "-logfile", dir + "/xorg.log", "-novtswitch", "-sharevts"},
                 dir);
  // Needed when start returned before taking dir; otherwise the directory is already gone and this
  // does nothing.
  if (!x) fs::remove_all(dir);
  return x;
}

XServer::~XServer() {
  if (proc_) proc_->Stop();
  if (!dir_.empty()) fs::remove_all(dir_);
}

// Runs sway as uid and gid 65534 through setpriv. Changing the owner and the ids needs root, so an
// ordinary user gets null from the chown below.
std::unique_ptr<SwayHeadless> SwayHeadless::Start() {
  if (LookPath("sway").empty() || LookPath("setpriv").empty()) return nullptr;
  std::unique_ptr<SwayHeadless> s(new SwayHeadless());
  s->runtime_ = makeTempDir("qrc-sway");
  ::chmod(s->runtime_.c_str(), 0700);
  // Sway creates its sockets here after the switch of user, and with mode 0700 only the owner can
  // do so.
  if (::chown(s->runtime_.c_str(), 65534, 65534) != 0) return nullptr;
  std::ofstream(s->runtime_ + "/sway.conf") << "output HEADLESS-1 resolution 1280x720\n";
  ProcessOptions opts{"setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c",
                       s->runtime_ + "/sway.conf"}};
  // The headless backend and the pixman software renderer let sway run without a screen, input
  // devices or a GPU.
  opts.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin",    "HOME=" + s->runtime_,       "XDG_RUNTIME_DIR=" + s->runtime_,
      "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
  opts.ownGroup = true;
  auto made = Process::Start(opts);
  if (!made.ok()) return nullptr;
  s->proc_ = std::move(made).value();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && s->socket_.empty()) {
    for (const auto& e : fs::directory_iterator(s->runtime_)) {
      const std::string name = e.path().filename().string();
      // The IPC socket is kept as a full path, but the Wayland one as a bare name, which clients
      // resolve under XDG_RUNTIME_DIR. Of wayland-1 and wayland-1.lock, only the first is taken.
      if (name.starts_with("sway-ipc.") && name.ends_with(".sock")) s->socket_ = e.path().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) s->wayland_ = name;
    }
    // If sway has exited there is no point in waiting out the 20 seconds.
    if (!s->proc_->Running()) return nullptr;
    std::this_thread::sleep_for(50ms);
  }
  if (s->socket_.empty()) return nullptr;
  return s;
}

SwayHeadless::~SwayHeadless() {
  if (proc_) proc_->Stop();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(runtime_, ec);
}

std::unique_ptr<PulseServer> PulseServer::Start() {
  for (const char* tool : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl"}) {
    if (LookPath(tool).empty()) return nullptr;
  }
  std::unique_ptr<PulseServer> s(new PulseServer());
  s->runtime_ = makeTempDir("qrc-pulse");
  ::chmod(s->runtime_.c_str(), 0700);
  const std::string bus = "unix:path=" + s->runtime_ + "/bus";
  s->env_ = {"PATH=/usr/bin:/bin",
             "HOME=" + s->runtime_,
             "XDG_RUNTIME_DIR=" + s->runtime_,
             "DBUS_SESSION_BUS_ADDRESS=" + bus,
             "XDG_CONFIG_HOME=" + s->runtime_ + "/config",
             "XDG_STATE_HOME=" + s->runtime_ + "/state"};
  // True means launched, not ready; the waits below cover readiness. Processes are stored in start
  // order, which the destructor relies on.
  auto start = [&](const std::string& program, std::vector<std::string> args) {
    ProcessOptions o{program, std::move(args)};
    o.env = s->env_;
    o.ownGroup = true;
    auto made = Process::Start(o);
    if (!made.ok()) return false;
    s->procs_.push_back(std::move(made).value());
    return true;
  };
  // Allows 200 tries 50 ms apart, about 10 seconds plus the time spent in ready() itself.
  auto waitFor = [&](const std::function<bool()>& ready) {
    for (int i = 0; i < 200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto pactl = [&](std::vector<std::string> args) {
    ProcessOptions o{"pactl", std::move(args)};
    o.env = s->env_;
    return RunCapture(o, 10s);
  };
  // The order follows the dependencies: the bus socket must exist before pipewire starts, and
  // pipewire's socket before its two clients. The first failure skips the rest, and destroying s
  // stops whatever was started.
  if (!start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + bus}) ||
      !waitFor([&] { return fs::exists(s->runtime_ + "/bus"); }) || !start("pipewire", {}) ||
      !waitFor([&] { return fs::exists(s->runtime_ + "/pipewire-0"); }) ||
      !start("wireplumber", {}) || !start("pipewire-pulse", {}) ||
      !waitFor([&] { return pactl({"info"}).Ok(); })) {
    return nullptr;
  }
  // A null sink gives playback a target without a sound card; as the default, it receives streams
  // that name no device.
  if (!pactl({"load-module", "module-null-sink", "sink_name=vsink", "rate=48000", "channels=2"})
           .Ok() ||
      !pactl({"set-default-sink", "vsink"}).Ok()) {
    return nullptr;
  }
  return s;
}

// Writes the whole tone to a file first, then returns while paplay is still playing it. The 48000
// Hz stereo format matches the sink.
void PulseServer::PlayTone(int seconds) {
  const std::string wav = runtime_ + "/tone.wav";
  RunCapture({"ffmpeg",
              {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
               "-ac", "2", "-t", std::to_string(seconds), wav}},
             20s);
  ProcessOptions o{"paplay", {wav}};
  o.env = env_;
  // Kept with the servers so that a tone still playing is stopped before them.
  if (auto made = Process::Start(o); made.ok()) procs_.push_back(std::move(made).value());
}

PulseServer::~PulseServer() {
  // Reverse order stops clients before the servers they use, with the bus last.
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) (*it)->Stop();
  std::error_code ec;
  fs::remove_all(runtime_, ec);
}

}  // namespace qrc::testing
