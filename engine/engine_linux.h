#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/single_flight.h"
#include "engine/input_channel.h"
#include "engine/monitors.h"
#include "engine/capture_video.h"
#include "engine/stream_config.h"
#include "engine/stream_control.h"

namespace qrc {

using StreamHandle = std::uintptr_t;

// Pointer events of SendMouse and SendMouseRel; the values are the codes of the viewer protocol.
// SendMouseRel has no click or double click.
enum class MouseKind { kMove = 1, kDown = 2, kUp = 3, kClick = 4, kDoubleClick = 5, kWheel = 6 };
// What a pen does; it drives the pointer.
enum class PenAction { kMove = 1, kDown = 2, kUp = 3, kLeave = 4 };

// One way of putting input on the desktop (injection.cpp): the Wayland channel, the persistent
// xdotool or ydotool, chosen per event.
class InputBackend;

// The one object through which the agent touches the desktop. It finds its tools once, keeps
// the running capture streams by handle, caches the monitor list, holds the active Wayland
// input channel and the privacy flag. Each group of fields has its own lock and no operation
// holds two of them at once.
class NativeEngine {
 public:
  static constexpr auto kMonitorCacheTTL = std::chrono::milliseconds(1200);

  struct Tools {
    std::string ffmpeg, gstLaunch, xdotool, ydotool, parec;
  };
  explicit NativeEngine(Tools tools);
  ~NativeEngine();

  bool Loaded() const { return loaded_; }
  const Tools& tools() const { return tools_; }

  // Stops every stream, the persistent xdotool and whatever registered for shutdown.
  // Harmless to call twice; the engine stays usable afterwards.
  void Shutdown();
  // Work that Shutdown must do for subsystems above the engine (the virtual display daemon).
  void setShutdownHook(std::function<void()> hook);

  bool SetPrivacy(bool enabled);  // always false: the flag is only stored
  bool GetPrivacy();

  void setWaylandInput(std::shared_ptr<waylandPortalInput> input);
  void clearWaylandInput(const waylandPortalInput* input);  // only if it is still the active one
  std::shared_ptr<waylandPortalInput> activeWaylandInput();

  // The monitor list, never empty, cached for 1.2 s.
  std::vector<MonitorInfo> ListMonitors();
  void invalidateMonitorCache();

  // Asks a running video stream for a key picture; its capture path answers it (soon, at most
  // about once a second: see the paths). Nothing for an audio, ended or unknown handle.
  void RequestIDR(StreamHandle h);
  // Gives a running video stream a new bit rate and frame rate (clamped: clampRateTarget);
  // ignored for a handle that ended.
  void SetRate(StreamHandle h, RateTarget t);

  // Input injection: the active Wayland channel, else the persistent xdotool (with a display),
  // else ydotool; dropped when none applies. Positions are fractions of the monitor, clamped to
  // 0..1; numbers of any size are taken (they are clamped before use).
  void SendMouse(std::int64_t monitor, MouseKind kind, int button, std::int64_t wheelDelta, float x,
                 float y);
  void SendMouseRel(MouseKind kind, int button, std::int64_t dx, std::int64_t dy,
                    std::int64_t steps);
  void SendPen(std::int64_t monitor, PenAction action, std::int64_t tiltX, std::int64_t tiltY,
               std::int64_t twist, bool barrel, bool eraser, float x, float y, float pressure);
  // A combination holding a key name that xdotool must not be given is dropped whole there.
  void SendKeyCombo(std::string_view keys);
  void SendTextUTF8(std::string_view text);
  // One command line for the long-lived `xdotool -`; true when written. Refused (false): a
  // line holding anything but printable ASCII, a command other than pointer, button and key
  // commands, or a key name that isXdotoolKeyName refuses. A "--sync" move is sent without
  // "--sync" when the pointer may already be at its target (xdotool would wait for ever).
  bool sendXdotoolLine(std::string_view line);

  // The new stream's handle (never 0), or why none started.
  using StartResult = Result<StreamHandle>;
  // Files a video stream and starts its capture thread at once; frames reach `callback`.
  // `onEnded` runs once, on the capture thread, when the capture ends by itself (its encoder
  // died or could not start) rather than by StopVideo.
  // `rec` is what the capture paths take (captureRecord): the monitor the caller picked.
  StartResult StartVideo(const CaptureRecord& rec, VideoCallbackFunc callback,
                         std::function<void()> onEnded = {});
  void StopVideo(StreamHandle h) { stopStream(h); }
  // Records the default output's monitor source in 20 ms chunks; 0, 0 when it cannot start.
  // `onEnded` as for video: the recorder ended by itself.
  StartResult StartAudio(std::int64_t rate, AudioCallbackFunc callback,
                         std::function<void()> onEnded = {});
  void StopAudio(StreamHandle h) { stopStream(h); }

  // The capture paths every video stream goes down, in order (RunCapturePaths); registered at
  // start-up. Until then, the X11 grab alone.
  void setCapturePaths(CapturePathTable paths);

  // The stream table: a stream is its cancel function and, where the engine owns exactly one,
  // its process.
  struct StreamEntry {
    std::function<void()> cancel;
    std::shared_ptr<Process> process;
    std::shared_ptr<StreamControl> control;  // video streams: what their capture path is asked
  };
  StreamHandle fileStream(StreamEntry entry);
  // Removes the stream and ends it (cancel, then SIGKILL to its process). 0 or unknown: nothing.
  void stopStream(StreamHandle h);
  std::size_t streamCount();

 private:
  const Tools tools_;
  const bool loaded_;

  std::mutex mu_;
  StreamHandle nextH_ = 1;
  std::map<StreamHandle, StreamEntry> streams_;

  // Callers that miss at the same moment share one listing: every pointer event and every
  // ping asks, and a burst at expiry would otherwise start the tools once per caller.
  SingleFlightCache<std::vector<MonitorInfo>> monCache_{kMonitorCacheTTL, 6 * kCaptureDeadline};

  std::mutex wlInMu_;
  std::shared_ptr<waylandPortalInput> wlIn_;

  std::mutex privacyMu_;
  bool privacy_ = false;

  std::mutex hookMu_;
  std::function<void()> shutdownHook_;
  CapturePathTable capturePaths_{X11GrabPath()};

  static void readAudio(Process& parec, const AudioCallbackFunc& cb, std::int64_t rate);
  static void captureThread(std::stop_token ctx, VideoCallbackFunc callback, CaptureRecord rec,
                            CapturePathTable paths, std::shared_ptr<StreamControl> control,
                            std::function<void()> onEnded);
  std::shared_ptr<StreamControl> streamControl(StreamHandle h);

  // The persistent `xdotool -` of pointer and key injection, with its standard input.
  // Shared with the thread that reaps the process, which may outlive a stopped engine.
  struct XdoState {
    std::mutex xdoMu;
    std::shared_ptr<Process> xdoCmd;
    // Where the lines given to this process put the pointer; unknown at its start and after a
    // relative move.
    std::optional<std::pair<long long, long long>> pointer;
    // Buttons and key names pressed by lines given to xdotool. A release written to a process
    // that then died may never have run, so they count as held until a new process has been
    // given their releases (a release of what is not held is harmless).
    std::set<std::string> pressedButtons, pressedKeys;
  };
  std::shared_ptr<XdoState> xdo_ = std::make_shared<XdoState>();

  bool xdotoolUsable() const;
  // The backend for the next event, or null when none applies.
  std::unique_ptr<InputBackend> inputBackend();
  // The pixel a fraction (0..1) of a monitor stands for.
  std::pair<std::int64_t, std::int64_t> pixelFor(std::int64_t monitor, double x, double y);
  // Under xdoMu: starts `xdotool -` and gives it the releases of what is held.
  bool startXdotoolLocked();
  // Under xdoMu: writes to the running process within a short wait, else ends it.
  bool writeXdotoolLocked(std::string_view data);
  // At Shutdown: gives the process the releases of what is held, then ends it.
  void stopXdotool();
};

// Finds the tools, prints the ready line and makes the engine the process-wide one.
NativeEngine* InitNativeEngine();
// The process-wide engine, or null before InitNativeEngine.
NativeEngine* Engine();

// ffmpeg on PATH, or "".
std::string findFFmpegBin();

}  // namespace qrc
