// The parsers of what desktop tools print (xrandr, hyprctl, wlr-randr, gdctl). A monitor that
// comes out of them is used as it is: its size and place go into pointer arithmetic, ffmpeg's
// grab arguments and the viewer's JSON. So whatever the tool printed, every monitor listed has
// a size and a place those can take, its index is its position, and the list encodes as JSON.
#include "base/json_write.h"
#include "engine/internal/monitors.h"
#include "engine/monitors.h"
#include "fuzz/fuzz_support.h"
#include "vdd/vdd_linux.h"

namespace {

using qrc::fuzz::Check;

void checkList(const std::vector<qrc::MonitorInfo>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i];
    Check(m.Index == static_cast<std::int64_t>(i), "monitor index is not its position");
    Check(m.Width >= 1 && m.Width <= qrc::kMaxMonitorSide && m.Height >= 1 &&
              m.Height <= qrc::kMaxMonitorSide,
          "monitor size outside what a capture can take", m.Name);
    Check(m.Left >= -qrc::kMaxMonitorOffset && m.Left <= qrc::kMaxMonitorOffset &&
              m.Top >= -qrc::kMaxMonitorOffset && m.Top <= qrc::kMaxMonitorOffset,
          "monitor place outside the desktop's coordinates", m.Name);
    Check(m.Hz >= 1, "monitor without a refresh rate", m.Name);
  }
  Check(qrc::EncodeJSON(qrc::ToJSON(list)).has_value(), "monitor list does not encode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qrc::fuzz::ByteReader in(data, size);
  const std::uint8_t tool = in.Byte();
  switch (tool % 5) {
    case 0: {  // xrandr --query, then --listmonitors; either may have failed
      const std::uint8_t present = in.Byte();
      const std::string query(in.Until('\0'));
      const std::string list(in.Rest());
      checkList(qrc::parseXrandrText(present & 1 ? std::optional(query) : std::nullopt,
                                     present & 2 ? std::optional(list) : std::nullopt));
      break;
    }
    case 1:
      checkList(qrc::parseHyprlandJSON(std::string(in.Rest())));
      break;
    case 2:
      checkList(qrc::parseWlrRandrJSON(std::string(in.Rest())));
      break;
    case 3:
      checkList(qrc::parseGdctlText(std::string(in.Rest())));
      break;
    case 4: {
      const auto [outputs, primary] = qrc::ParseXrandrVirtualOutputs(std::string(in.Rest()));
      for (std::size_t i = 1; i < outputs.size(); ++i) {
        Check(!(outputs[i].Name < outputs[i - 1].Name), "virtual outputs out of order");
      }
      for (const auto& o : outputs) {
        Check(o.Name.starts_with("VIRTUAL") || o.Name.starts_with("Virtual-"),
              "virtual output with another name", o.Name);
      }
      break;
    }
  }
  return 0;
}
