"""python3-dbusmock template: the desktop portal's RemoteDesktop and ScreenCast interfaces with
their Request/Response flow, answering with a real PipeWire remote descriptor.

Parameters (JSON): "log" (a file that gets one JSON line per call), "node", "size" ([w, h] of
the stream, or null for none), "pipewire" (the PipeWire socket to hand out), "rd_create" ("ok",
"error": raises, "refuse": code 2), "select_devices" ("ok", "persist_error": raises when asked
to persist, "error": always raises), "start_code", "stale_tokens" (restore tokens that make
Start fail), "restore_token" (what a successful Start returns; "" none), "no_streams" (Start
succeeds without a stream)."""
import json
import socket

import dbus
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.portal.RemoteDesktop"
RD = MAIN_IFACE
SC = "org.freedesktop.portal.ScreenCast"
SYSTEM_BUS = False


def plain(v):
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Double, float)):
        return float(v)
    if isinstance(v, int):
        return int(v)
    return str(v)


def record(self, iface, method, *args):
    with open(self.p["log"], "a") as f:
        f.write(json.dumps({"iface": iface, "method": method, "args": plain(args)}) + "\n")


def respond(self, sender, options, results, code=0):
    """The Request handle; Response follows on it after the reply, as the real portal does."""
    who = sender[1:].replace(".", "_")
    handle = dbus.ObjectPath(f"{MAIN_OBJ}/request/{who}/{options.get('handle_token', 't')}")

    def emit():
        self.EmitSignalDetailed("org.freedesktop.portal.Request", "Response", "ua{sv}",
                                [dbus.UInt32(code), dbus.Dictionary(results, signature="sv")],
                                {"path": handle, "destination": sender})
        return False
    GLib.timeout_add(5, emit)
    return handle


def fail(what):
    raise dbus.exceptions.DBusException(what, name="org.freedesktop.DBus.Error.Failed")


def create_session(self, iface, options, sender):
    record(self, iface, "CreateSession", options)
    if iface == RD and self.p["rd_create"] == "error":
        fail("no remote desktop here")
    if iface == RD and self.p["rd_create"] == "refuse":
        return respond(self, sender, options, {}, code=2)
    sess = f"{MAIN_OBJ}/session/{sender[1:].replace('.', '_')}/{options['session_handle_token']}"
    self.sessions[sess] = {"iface": iface, "token": ""}
    return respond(self, sender, options, {"session_handle": dbus.ObjectPath(sess)})


def rd_CreateSession(self, options, sender):
    return create_session(self, RD, options, sender)


def sc_CreateSession(self, options, sender):
    return create_session(self, SC, options, sender)


def SelectDevices(self, session, options, sender):
    record(self, RD, "SelectDevices", session, options)
    mode = self.p["select_devices"]
    if mode == "error" or (mode == "persist_error" and "persist_mode" in options):
        fail("devices refused")
    self.sessions[str(session)]["token"] = str(options.get("restore_token", ""))
    return respond(self, sender, options, {})


def SelectSources(self, session, options, sender):
    record(self, SC, "SelectSources", session, options)
    if "restore_token" in options:
        self.sessions[str(session)]["token"] = str(options["restore_token"])
    return respond(self, sender, options, {})


def start(self, iface, session, parent, options, sender):
    record(self, iface, "Start", session, parent, options)
    if self.p["start_code"] != 0:
        return respond(self, sender, options, {}, code=self.p["start_code"])
    if self.sessions[str(session)]["token"] in self.p["stale_tokens"]:
        return respond(self, sender, options, {}, code=2)
    props = {"position": dbus.Struct((dbus.Int32(0), dbus.Int32(0)), signature=None),
             "source_type": dbus.UInt32(1)}
    if self.p["size"]:
        props["size"] = dbus.Struct((dbus.Int32(self.p["size"][0]), dbus.Int32(self.p["size"][1])),
                                    signature=None)
    stream = dbus.Struct((dbus.UInt32(self.p["node"]), dbus.Dictionary(props, signature="sv")),
                         signature=None)
    results = {"devices": dbus.UInt32(3),
               "streams": dbus.Array([] if self.p["no_streams"] else [stream],
                                     signature="(ua{sv})")}
    if self.p["restore_token"]:
        results["restore_token"] = dbus.String(self.p["restore_token"])
    return respond(self, sender, options, results)


def rd_Start(self, session, parent, options, sender):
    return start(self, RD, session, parent, options, sender)


def sc_Start(self, session, parent, options, sender):
    return start(self, SC, session, parent, options, sender)


def OpenPipeWireRemote(self, session, options):
    record(self, SC, "OpenPipeWireRemote", session, options)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(self.p["pipewire"])
    # Handed over, not shared (as the portal does): the connection ends with its last user.
    fd = dbus.types.UnixFd(s)
    s.close()
    return fd


def motion_absolute(self, session, options, stream, x, y):
    record(self, RD, "NotifyPointerMotionAbsolute", session, options, stream, x, y)


def motion(self, session, options, dx, dy):
    record(self, RD, "NotifyPointerMotion", session, options, dx, dy)


def button(self, session, options, code, state):
    record(self, RD, "NotifyPointerButton", session, options, code, state)


def axis_discrete(self, session, options, axis, steps):
    record(self, RD, "NotifyPointerAxisDiscrete", session, options, axis, steps)


def keysym(self, session, options, sym, state):
    record(self, RD, "NotifyKeyboardKeysym", session, options, sym, state)


# D-Bus name -> (interface, function, in, out, with the sender)
METHODS = [
    ("CreateSession", SC, sc_CreateSession, "a{sv}", "o", True),
    ("Start", SC, sc_Start, "osa{sv}", "o", True),
    ("CreateSession", RD, rd_CreateSession, "a{sv}", "o", True),
    ("Start", RD, rd_Start, "osa{sv}", "o", True),
    ("SelectDevices", RD, SelectDevices, "oa{sv}", "o", True),
    ("SelectSources", SC, SelectSources, "oa{sv}", "o", True),
    ("OpenPipeWireRemote", SC, OpenPipeWireRemote, "oa{sv}", "h", False),
    ("NotifyPointerMotionAbsolute", RD, motion_absolute, "oa{sv}udd", "", False),
    ("NotifyPointerMotion", RD, motion, "oa{sv}dd", "", False),
    ("NotifyPointerButton", RD, button, "oa{sv}iu", "", False),
    ("NotifyPointerAxisDiscrete", RD, axis_discrete, "oa{sv}ui", "", False),
    ("NotifyKeyboardKeysym", RD, keysym, "oa{sv}iu", "", False),
]


def dbus_method(name, iface, fn, in_sig, out_sig, with_sender):
    fn.__name__ = name
    return dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig,
                               sender_keyword="sender" if with_sender else None)(fn)


def load(mock, parameters):
    mock.p = {"rd_create": "ok", "select_devices": "ok", "start_code": 0, "stale_tokens": [],
              "restore_token": "", "size": None, "node": 1, "no_streams": False}
    mock.p.update(parameters)
    mock.sessions = {}
    mock.AddProperties(RD, {"version": dbus.UInt32(2), "AvailableDeviceTypes": dbus.UInt32(7)})
    mock.AddProperties(SC, {"version": dbus.UInt32(4), "AvailableSourceTypes": dbus.UInt32(7),
                            "AvailableCursorModes": dbus.UInt32(7)})
    # CreateSession and Start exist on both interfaces of the one object. dbus-python finds a
    # method by its name in each class of the object's MRO, skipping a class whose method has
    # another interface: so the ScreenCast ones live in a base class under the RemoteDesktop
    # ones.
    meta = type(type(mock))
    screencast = meta("PortalScreenCast", (type(mock),),
                      {m[0]: dbus_method(*m) for m in METHODS[:2]})
    remote = meta("PortalRemoteDesktop", (screencast,),
                  {m[0]: dbus_method(*m) for m in METHODS[2:]})
    mock.__class__ = remote
