#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "engine/stream_config.h"
#include "engine/stream_control.h"

namespace qrc {

class NativeEngine;

// The portal stream helper's program text (wayland/helpers/portal_stream.py with the encoder
// ladder), embedded at build time.
extern const std::string_view kWaylandPortalHelper;

// What the agent asks of the portal stream helper.
struct PortalStreamRequest {
  std::int64_t width = 0, height = 0;  // even; the helper keeps the aspect ratio within them
  std::int64_t fps = 0;
  std::int64_t kbps = 0;
};
// The monitor's size (1920x1080 when too small to be one), each side limited on its own by
// MaxW/MaxH when both are set; the record's frame rate, and its bitrate in kbit/s.
PortalStreamRequest portalStreamRequest(const CaptureRecord& rec);

// The helper's arguments: W H fps kbit/s token-file 1|0.
std::vector<std::string> portalHelperArgs(const PortalStreamRequest& req,
                                          const std::string& tokenFile, bool chroma444);

// <home>/.quelvor_standalone/wayland_portal_token.txt, the home from HOME or the password
// database; relative to the working directory when there is none.
std::string portalTokenFile();

// Picture size fields of one helper diagnostic line ("size=WxH", "Encoded=WxH"): every field
// that starts with one of the keys and holds a size of at least 320x240 overwrites `width` and
// `height`. True when one did.
bool applyHelperSizeFields(std::string_view line, std::uint32_t& width, std::uint32_t& height);

struct PortalStreamOptions {
  std::string_view programText = kWaylandPortalHelper;
  std::string tokenFile;  // "" for portalTokenFile()
  NativeEngine* engine = nullptr;
};

// runWaylandPortalStream with everything it takes from the process made explicit.
// `control` (may be null) brings key requests and new rates, written to the helper as
// command lines (isStreamCommandLine) on the input channel's pipe.
Status runPortalStreamWith(std::stop_token ctx, const FrameFunc& frame, const CaptureRecord& rec,
                           const PortalStreamOptions& opts, StreamControl* control = nullptr);

}  // namespace qrc
