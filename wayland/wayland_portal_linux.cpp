#include "wayland/wayland_portal_linux.h"

#include "base/log.h"
#include "vdd/vdd_linux.h"

namespace qrc {

// runWaylandPortalStream lives in portal_stream.cpp. The GNOME virtual stream helper is not
// part of this build yet: that path fails at once.
CaptureError runGnomeVirtualDisplayStream(std::stop_token, const std::string&, std::int64_t,
                                          std::int64_t, const FrameFunc&, const CaptureRecord&) {
  return std::string("gnome virtual display capture is not available in this build");
}

bool runWaylandCapturePaths(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec) {
  if (auto gnome = lookupGnomeVirtualMonitor(rec.monitor.Name, rec.monitor.Index)) {
    const CaptureError err = runGnomeVirtualDisplayStream(ctx, gnome->connector, gnome->width,
                                                          gnome->height, frame, rec);
    if (!err || ctx.stop_requested()) return true;
    LogLine("[NativeEngine/Linux] GNOME virtual display stream ended (" + *err + ")");
  }
  const CaptureError err = runWaylandPortalStream(ctx, frame, rec);
  if (!err || ctx.stop_requested()) return true;
  LogLine("[NativeEngine/Linux] Wayland portal stream unavailable (" + *err +
          "), falling back to x11grab...");
  return false;
}

}  // namespace qrc
