#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "engine/capture_video.h"
#include "engine/stream_config.h"

namespace qrc {

struct PortalStreamOptions;

// A Wayland monitor through the desktop portal's screen cast, encoded by the stream helper.
Status runWaylandPortalStream(std::stop_token ctx, const FrameFunc& frame,
                              const CaptureRecord& rec);

// The Wayland entries of the capture path table, which service/ registers ahead of the X11
// grab. A GNOME virtual monitor of the agent's (the record's monitor name is its connector),
// streamed from Mutter, its input going to the daemon:
CapturePath GnomeVirtualMonitorPath();
// Any monitor of a Wayland session through the desktop portal; `opts` for tests (its engine
// is the process's when none is given).
CapturePath WaylandPortalPath();
CapturePath waylandPortalPathWith(const PortalStreamOptions& opts);

}  // namespace qrc
