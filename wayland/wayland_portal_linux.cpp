#include "wayland/wayland_portal_linux.h"

#include "engine/desktop_probes.h"
#include "engine/engine_linux.h"
#include "vdd/vdd_linux.h"
#include "wayland/gnome_virtual_stream.h"
#include "wayland/portal_stream.h"

namespace qrc {

CapturePath GnomeVirtualMonitorPath() {
  return {"gnome-virtual-monitor",
          [](const CaptureRecord& rec) {
            return IsWaylandSession() && LookupGnomeVirtualMonitor(rec.monitor.Name).has_value();
          },
          [](std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
             StreamControl* control) -> Status {
            // Gone since it was looked up: the next path takes the monitor as it is now.
            const auto gnome = LookupGnomeVirtualMonitor(rec.monitor.Name);
            if (!gnome) return Status::Error("missing gnome virtual connector");
            return runGnomeVirtualDisplayStream(std::move(ctx), Engine(), gnome->connector,
                                                gnome->width, gnome->height, frame, rec,
                                                control);
          },
          [](const std::string& err) {
            return "[NativeEngine/Linux] GNOME virtual display stream ended (" + err + ")";
          }};
}

CapturePath waylandPortalPathWith(const PortalStreamOptions& opts) {
  return {"wayland-portal", [](const CaptureRecord&) { return IsWaylandSession(); },
          [opts](std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
                 StreamControl* control) {
            PortalStreamOptions o = opts;
            if (!o.engine) o.engine = Engine();
            return runPortalStreamWith(std::move(ctx), frame, rec, o, control);
          },
          [](const std::string& err) {
            return "[NativeEngine/Linux] Wayland portal stream unavailable (" + err +
                   "), falling back to x11grab...";
          }};
}

CapturePath WaylandPortalPath() {
  return waylandPortalPathWith({});
}

}  // namespace qrc
