#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "engine/stream_config.h"

namespace qrc {

// A Wayland monitor through the desktop portal's screen cast, encoded by the stream helper.
CaptureError runWaylandPortalStream(std::stop_token ctx, const FrameFunc& frame,
                                    const CaptureRecord& rec);

// The Wayland capture paths of a video stream, tried before the X11 grab: the GNOME virtual
// monitor the viewer chose, if it is one, then the portal. True when one of them handled the
// stream (it ran and ended, or the stream was cancelled); false to go on to the X11 grab.
bool runWaylandCapturePaths(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec);

}  // namespace qrc
