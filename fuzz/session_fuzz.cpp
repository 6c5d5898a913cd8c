// A session's control and input messages, from WebSocket frames on a socket pair through the
// session's own read loop and dispatch into the engine's injection, which writes to a
// recording backend: either the Wayland input channel (its lines are kept) or the persistent
// `xdotool -` (a stand-in on PATH appends its input to a file). Every recorded line must be a
// single well-formed line of its grammar, pointer positions must stay on the monitor, and a
// guest without the secure desktop right never gets Control+Alt+Delete pressed together.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "engine/engine_linux.h"
#include "fuzz/fuzz_support.h"
#include "session/session_capture.h"
#include "session/session_state.h"
#include "transport/ws_proto.h"

namespace {

using namespace std::chrono_literals;
using qrc::fuzz::Check;
using qrc::fuzz::Fail;

constexpr std::int64_t kWidth = 1600, kHeight = 900, kLeft = 200, kTop = 100;

// The engine's own monitor list (pointer positions are worked out from it), without streams.
class StillCapture final : public qrc::SessionCapture {
 public:
  qrc::NativeEngine* engine = nullptr;
  bool Loaded() override { return true; }
  std::vector<qrc::MonitorInfo> Monitors() override { return engine->ListMonitors(); }
  qrc::NativeEngine::StartResult StartVideo(const qrc::CaptureRecord&, qrc::VideoCallbackFunc,
                                            std::function<void()>) override {
    return qrc::Status::Error("no stream handle");
  }
  qrc::NativeEngine::StartResult StartAudio(std::int64_t, qrc::AudioCallbackFunc,
                                            std::function<void()>) override {
    return qrc::Status::Error("no stream handle");
  }
  void StopStream(qrc::StreamHandle) override {}
  void RequestIDR(qrc::StreamHandle) override {}
  void SetRate(qrc::StreamHandle, qrc::RateTarget) override {}
  qrc::Status RunReplacement(std::stop_token, const qrc::FrameFunc&,
                             const qrc::CaptureRecord&, qrc::StreamControl*) override {
    return qrc::Status::Error(qrc::kContextCanceled);
  }
};

// Held keys, as either backend's lines press and release them.
struct Held {
  std::set<std::string> keys;
  bool secureAttention() const {
    const auto any = [&](std::initializer_list<const char*> names) {
      return std::any_of(names.begin(), names.end(), [&](const char* n) { return keys.count(n); });
    };
    return any({"ctrl", "control", "control_l", "control_r", "65507", "65508"}) &&
           any({"alt", "alt_l", "alt_r", "meta_l", "meta_r", "65513", "65514", "65511", "65512"}) &&
           any({"delete", "kp_delete", "kp_decimal", "65535", "65439", "65454"});
  }
};

// The channel's grammar, written out again here on purpose: "M x y" with fractions of the
// monitor, "R dx dy", "B code state", "W steps", "K keysym state".
void checkChannelLine(const std::string& line, Held& held, bool guest) {
  static const boost::regex move(R"(M (\d+\.\d+) (\d+\.\d+))");
  static const boost::regex rel(R"(R -?\d+ -?\d+)");
  static const boost::regex button(R"(B 27[234] [01])");
  static const boost::regex wheel(R"(W -?\d+)");
  static const boost::regex key(R"(K (\d+) ([01]))");
  boost::smatch m;
  if (boost::regex_match(line, m, move)) {
    const double x = std::stod(m[1].str()), y = std::stod(m[2].str());
    Check(x >= 0 && x <= 1 && y >= 0 && y <= 1, "channel pointer off the monitor", line);
  } else if (boost::regex_match(line, m, key)) {
    if (m[2].str() == "1") {
      held.keys.insert(m[1].str());
    } else {
      held.keys.erase(m[1].str());
    }
    Check(!(guest && held.secureAttention()), "guest pressed Control+Alt+Delete", line);
  } else if (!boost::regex_match(line, rel) && !boost::regex_match(line, button) &&
             !boost::regex_match(line, wheel)) {
    Fail("channel line outside its grammar", line);
  }
}

// What the engine may write to xdotool: its pointer, button and key commands with numbers,
// options and key names, one line each, pointer positions on the monitor.
void checkXdotoolLine(const std::string& line, bool guest) {
  static const boost::regex word(R"(--[a-z]+|--|-?\d+|[A-Za-z0-9_]+(\+[A-Za-z0-9_]+)*)");
  static const std::set<std::string> commands = {
      "mousemove", "mousemove_relative", "mousedown", "mouseup", "click", "key", "keydown",
      "keyup"};
  const auto words = qrc::fuzz::SplitAll(line, ' ');
  Check(!words.empty() && commands.count(std::string(words[0])), "xdotool line without a command",
        line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string w(words[i]);
    Check(boost::regex_match(w, word), "xdotool word outside the alphabet", line);
    if (w == "mousemove" && i + 2 < words.size()) {
      std::size_t at = i + 1;
      if (words[at] == "--sync") ++at;
      if (at + 1 < words.size()) {
        long long x = 0, y = 0;
        const auto a = words[at], b = words[at + 1];
        Check(std::from_chars(a.data(), a.data() + a.size(), x).ptr == a.data() + a.size() &&
                  std::from_chars(b.data(), b.data() + b.size(), y).ptr == b.data() + b.size(),
              "xdotool move without a position", line);
        Check(x >= kLeft && x < kLeft + kWidth && y >= kTop && y < kTop + kHeight,
              "xdotool pointer off the monitor", line);
      }
    }
    if (w == "key" || w == "keydown") {
      Held held;
      for (std::size_t j = i + 1; j < words.size() && !commands.count(std::string(words[j])); ++j) {
        for (auto k : qrc::fuzz::SplitAll(words[j], '+')) held.keys.insert(qrc::AsciiLower(k));
      }
      Check(!(guest && held.secureAttention()), "guest pressed Control+Alt+Delete", line);
    }
  }
}

struct Rig {
  std::string dir;
  std::unique_ptr<qrc::NativeEngine> engine;
  StillCapture capture;
  std::mutex mu;
  std::vector<std::string> channelLines;
  std::shared_ptr<qrc::waylandPortalInput> channel;
  std::size_t logAt = 0;

  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrc-fuzz-xdo-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const std::string xdo = dir + "/xdotool";
    // The persistent process appends what it is given; one-shot calls (typing) do nothing.
    std::ofstream(xdo) << "#!/bin/sh\nif [ \"$1\" = - ]; then exec /bin/cat >> '" << dir
                       << "/lines'; fi\nexit 0\n";
    ::chmod(xdo.c_str(), 0755);
    // One monitor away from the desktop's origin, so that a position computed on the wrong
    // base shows.
    const std::string xrandr = dir + "/xrandr";
    std::ofstream(xrandr)
        << "#!/bin/sh\nif [ \"$1\" = --listmonitors ]; then\n"
        << "echo 'Monitors: 1'\necho ' 0: +*FUZZ-1 1600/400x900/300+200+100  FUZZ-1'\nelse\n"
        << "echo 'Screen 0: minimum 8 x 8, current 1800 x 1000, maximum 32767 x 32767'\n"
        << "echo 'FUZZ-1 connected primary 1600x900+200+100 0mm x 0mm'\n"
        << "echo '   1600x900      60.00*+'\nfi\n";
    ::chmod(xrandr.c_str(), 0755);
    // Only the stand-ins are on PATH, and no Wayland desktop is announced.
    ::setenv("PATH", dir.c_str(), 1);
    ::setenv("DISPLAY", ":97", 1);
    for (const char* v : {"WAYLAND_DISPLAY", "HYPRLAND_INSTANCE_SIGNATURE", "SWAYSOCK"}) {
      ::unsetenv(v);
    }
    engine = std::make_unique<qrc::NativeEngine>(qrc::NativeEngine::Tools{.xdotool = xdo});
    capture.engine = engine.get();
    channel = std::make_shared<qrc::waylandPortalInput>([this](const std::string& line) {
      std::lock_guard lk(mu);
      channelLines.push_back(line);
      return true;
    });
  }

  // The lines xdotool received since the last call, up to and including `marker`.
  std::vector<std::string> xdotoolLines(const std::string& marker) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::ifstream in(dir + "/lines", std::ios::binary);
      in.seekg(static_cast<std::streamoff>(logAt));
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (text.find("\n" + marker + "\n") != std::string::npos || text.starts_with(marker + "\n")) {
        break;
      }
      Check(std::chrono::steady_clock::now() < deadline, "xdotool never got the marker line");
      std::this_thread::sleep_for(1ms);
    }
    logAt += text.size();
    std::vector<std::string> out;
    for (auto l : qrc::fuzz::SplitAll(text, '\n')) out.emplace_back(l);
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
};

void putFrame(std::string& wire, int opcode, std::string_view payload) {
  const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  wire += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    wire += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    wire += static_cast<char>(0x80 | 126);
    wire += static_cast<char>(payload.size() >> 8);
    wire += static_cast<char>(payload.size() & 0xff);
  } else {
    wire += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) wire += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  wire.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    wire += static_cast<char>(payload[i] ^ mask[i % 4]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;
  qrc::fuzz::ByteReader in(data, size);
  const std::uint8_t flags = in.Byte();
  const bool viaChannel = flags & 1;
  const int who = (flags >> 1) % 4;  // local caller, same account, guest, guest without input
  const bool guest = who >= 2;

  std::string wire;
  for (auto msg : qrc::fuzz::SplitAll(in.Rest(), '\0')) {
    putFrame(wire, qrc::kWSOpText, msg);
    if (flags & 0x80) putFrame(wire, qrc::kWSOpPing, msg.substr(0, 125));
  }
  putFrame(wire, qrc::kWSOpClose, "");

  int sv[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  const int buf = 4 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < wire.size()) {
      const ssize_t n = ::send(sv[1], wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
  });
  // What the session's writer answers is read and dropped.
  std::thread drain([&] {
    char b[65536];
    while (::recv(sv[1], b, sizeof b, 0) > 0) {
    }
  });

  if (viaChannel) {
    rig->engine->setWaylandInput(rig->channel);
  } else {
    rig->engine->clearWaylandInput(rig->channel.get());
  }
  qrc::SessionDeps deps{rig->engine.get()};
  deps.capture = &rig->capture;
  {
    auto s = std::make_shared<qrc::Session>(deps, std::make_unique<qrc::WSConn>(sv[0], ""));
    qrc::Session::startSender(s);
    s->active = rig->capture.Monitors()[0];
    if (who > 0) {
      qrc::PeerSessionGrant g;
      g.valid = true;
      g.mode = who == 1 ? "same_account" : "guest_approved";
      g.can_view = true;
      g.can_input = who != 3;
      g.can_uac = who == 1;
      s->grant = g;
    }
    qrc::readLoop(s);
    s->end();
    s->out->Stop();
  }
  ::shutdown(sv[1], SHUT_RDWR);
  writer.join();
  drain.join();
  ::close(sv[1]);

  if (viaChannel) {
    std::vector<std::string> lines;
    {
      std::lock_guard lk(rig->mu);
      lines.swap(rig->channelLines);
    }
    Check(who != 3 || lines.empty(), "input from a peer without the input right");
    Held held;
    for (const auto& l : lines) checkChannelLine(l, held, guest);
  } else {
    const std::string marker = "keyup F35";
    if (!rig->engine->sendXdotoolLine(marker)) Fail("xdotool did not take the marker line");
    const auto lines = rig->xdotoolLines(marker);
    for (const auto& l : lines) {
      if (l == marker) continue;
      Check(who != 3, "input from a peer without the input right", l);
      checkXdotoolLine(l, guest);
    }
  }
  return 0;
}
