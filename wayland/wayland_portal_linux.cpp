#include "wayland/wayland_portal_linux.h"

#include "base/log.h"
#include "vdd/vdd_linux.h"
#include "wayland/gnome_virtual_stream.h"

namespace qrc {

bool runWaylandCapturePaths(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec) {
  if (auto gnome = lookupGnomeVirtualMonitor(rec.monitor.Name)) {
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
