#include "engine/display_config.h"

#include <systemd/sd-bus.h>

#include <cmath>
#include <memory>

namespace qrc {
namespace {

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Each reader consumes exactly its value and reports failure (a negative sd-bus result) as
// false, which ends the whole parse.
bool ok(int r) {
  return r >= 0;
}

bool readString(sd_bus_message* m, std::string& out) {
  const char* s = nullptr;
  if (!ok(sd_bus_message_read_basic(m, 's', &s))) return false;
  out = s ? s : "";
  return true;
}

// a{sv}: calls `onEntry(key)` positioned on the variant, which it must read or skip.
template <typename F>
bool readProps(sd_bus_message* m, F&& onEntry) {
  if (!ok(sd_bus_message_enter_container(m, 'a', "{sv}"))) return false;
  for (;;) {
    const int r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r == 0) break;
    std::string key;
    if (!ok(r) || !readString(m, key) || !onEntry(key) || !ok(sd_bus_message_exit_container(m)))
      return false;
  }
  return ok(sd_bus_message_exit_container(m));
}

bool skipVariant(sd_bus_message* m) {
  return ok(sd_bus_message_skip(m, "v"));
}

// A boolean variant; another type reads as false.
bool readBoolVariant(sd_bus_message* m, bool& out) {
  char type = 0;
  const char* contents = nullptr;
  if (!ok(sd_bus_message_peek_type(m, &type, &contents))) return false;
  if (type != 'v' || !contents || std::string(contents) != "b") return skipVariant(m);
  int b = 0;
  if (!ok(sd_bus_message_enter_container(m, 'v', "b")) ||
      !ok(sd_bus_message_read_basic(m, 'b', &b)) || !ok(sd_bus_message_exit_container(m)))
    return false;
  out = b != 0;
  return true;
}

bool readMonitor(sd_bus_message* m, DisplayConfigMonitor& mon) {
  std::string vendor, serial;
  if (!ok(sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) ||
      !ok(sd_bus_message_enter_container(m, 'r', "ssss")) || !readString(m, mon.connector) ||
      !readString(m, vendor) || !readString(m, mon.product) || !readString(m, serial) ||
      !ok(sd_bus_message_exit_container(m)) ||
      !ok(sd_bus_message_enter_container(m, 'a', "(siiddada{sv})")))
    return false;
  for (;;) {
    const int r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}");
    if (r == 0) break;
    DisplayConfigMode mode;
    int32_t w = 0, h = 0;
    double preferredScale = 0;
    if (!ok(r) || !readString(m, mode.id) || !ok(sd_bus_message_read_basic(m, 'i', &w)) ||
        !ok(sd_bus_message_read_basic(m, 'i', &h)) ||
        !ok(sd_bus_message_read_basic(m, 'd', &mode.refresh)) ||
        !ok(sd_bus_message_read_basic(m, 'd', &preferredScale)) ||
        !ok(sd_bus_message_skip(m, "ad")) ||
        !readProps(m,
                   [&](const std::string& key) {
                     return key == "is-current" ? readBoolVariant(m, mode.current) : skipVariant(m);
                   }) ||
        !ok(sd_bus_message_exit_container(m)))
      return false;
    mode.width = w;
    mode.height = h;
    mon.modes.push_back(std::move(mode));
  }
  return ok(sd_bus_message_exit_container(m)) && ok(sd_bus_message_skip(m, "a{sv}")) &&
         ok(sd_bus_message_exit_container(m));
}

bool readLogical(sd_bus_message* m, DisplayConfigLogical& lm) {
  int32_t x = 0, y = 0;
  int primary = 0;
  if (!ok(sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}")) ||
      !ok(sd_bus_message_read_basic(m, 'i', &x)) || !ok(sd_bus_message_read_basic(m, 'i', &y)) ||
      !ok(sd_bus_message_read_basic(m, 'd', &lm.scale)) ||
      !ok(sd_bus_message_read_basic(m, 'u', &lm.transform)) ||
      !ok(sd_bus_message_read_basic(m, 'b', &primary)) ||
      !ok(sd_bus_message_enter_container(m, 'a', "(ssss)")))
    return false;
  for (;;) {
    const int r = sd_bus_message_enter_container(m, 'r', "ssss");
    if (r == 0) break;
    std::string connector;
    if (!ok(r) || !readString(m, connector) || !ok(sd_bus_message_skip(m, "sss")) ||
        !ok(sd_bus_message_exit_container(m)))
      return false;
    lm.connectors.push_back(std::move(connector));
  }
  lm.x = x;
  lm.y = y;
  lm.primary = primary != 0;
  return ok(sd_bus_message_exit_container(m)) && ok(sd_bus_message_skip(m, "a{sv}")) &&
         ok(sd_bus_message_exit_container(m));
}

std::optional<DisplayConfigState> readState(sd_bus_message* m) {
  DisplayConfigState s;
  if (!ok(sd_bus_message_read_basic(m, 'u', &s.serial)) ||
      !ok(sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})")))
    return std::nullopt;
  for (;;) {
    const int r = sd_bus_message_at_end(m, false);
    if (!ok(r)) return std::nullopt;
    if (r > 0) break;
    DisplayConfigMonitor mon;
    if (!readMonitor(m, mon)) return std::nullopt;
    s.monitors.push_back(std::move(mon));
  }
  if (!ok(sd_bus_message_exit_container(m)) ||
      !ok(sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})")))
    return std::nullopt;
  for (;;) {
    const int r = sd_bus_message_at_end(m, false);
    if (!ok(r)) return std::nullopt;
    if (r > 0) break;
    DisplayConfigLogical lm;
    if (!readLogical(m, lm)) return std::nullopt;
    s.logical.push_back(std::move(lm));
  }
  if (!ok(sd_bus_message_exit_container(m))) return std::nullopt;
  return s;
}

}  // namespace

std::optional<DisplayConfigState> queryDisplayConfigState(std::chrono::milliseconds timeout) {
  sd_bus* raw = nullptr;
  if (!ok(sd_bus_open_user(&raw))) return std::nullopt;
  BusPtr bus(raw);
  sd_bus_message* call = nullptr;
  if (!ok(sd_bus_message_new_method_call(bus.get(), &call, "org.gnome.Mutter.DisplayConfig",
                                         "/org/gnome/Mutter/DisplayConfig",
                                         "org.gnome.Mutter.DisplayConfig", "GetCurrentState")))
    return std::nullopt;
  MessagePtr request(call);
  // Listing monitors must not start a display server on a desktop that has none.
  sd_bus_message_set_auto_start(request.get(), 0);
  sd_bus_message* reply = nullptr;
  const auto usec = static_cast<std::uint64_t>(timeout.count()) * 1000;
  if (!ok(sd_bus_call(bus.get(), request.get(), usec, nullptr, &reply))) return std::nullopt;
  MessagePtr answer(reply);
  if (!sd_bus_message_has_signature(answer.get(),
                                    "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}"))
    return std::nullopt;
  return readState(answer.get());
}

std::vector<MonitorInfo> monitorsFromDisplayConfig(const DisplayConfigState& state) {
  std::vector<MonitorInfo> out;
  for (const auto& lm : state.logical) {
    for (const auto& connector : lm.connectors) {
      const DisplayConfigMode* mode = nullptr;
      for (const auto& mon : state.monitors) {
        if (mon.connector != connector) continue;
        for (const auto& md : mon.modes) {
          if (md.current) mode = &md;
        }
      }
      if (!mode || mode->width <= 0 || mode->height <= 0) continue;
      MonitorInfo m = MakeMonitor(static_cast<std::int64_t>(out.size()), connector, lm.x, lm.y,
                                  mode->width, mode->height, 60, lm.primary);
      if (std::isfinite(mode->refresh) && mode->refresh >= 1 && mode->refresh < 1000)
        m.Hz = roundRate(mode->refresh);
      if (lm.transform % 2 == 1) std::swap(m.Width, m.Height);
      out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace qrc
