#include "wayland/wayland_portal_linux.h"

#include "base/log.h"
#include "vdd/vdd_linux.h"
#include "wayland/gnome_virtual_stream.h"

namespace qrc {

// The portal stream helper is not part of this build yet: it fails at once, and the capture
// goes on to the X11 grab.
CaptureError runWaylandPortalStream(std::stop_token, const FrameFunc&, const CaptureRecord&) {
  return std::string("wayland portal capture is not available in this build");
}

bool runWaylandCapturePaths(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec) {
  if (auto gnome = lookupGnomeVirtualMonitor(rec.monitor.Name, rec.monitor.Index)) {
    const CaptureError err = runGnomeVirtualDisplayStream(ctx, Engine(), gnome->connector,
                                                          gnome->width, gnome->height, frame, rec);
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
