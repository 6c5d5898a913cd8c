"""python3-dbusmock template: org.gnome.Mutter.ScreenCast as the helpers use it. Parameters:
node-id (the PipeWire node announced after Start; 0 announces none), mapping-id."""
import dbus
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = "org.gnome.Mutter.ScreenCast"
MAIN_OBJ = "/org/gnome/Mutter/ScreenCast"
MAIN_IFACE = "org.gnome.Mutter.ScreenCast"
SYSTEM_BUS = False
SESSION_IFACE = MAIN_IFACE + ".Session"
STREAM_IFACE = MAIN_IFACE + ".Stream"


def load(mock, parameters):
    mock.next_id = 0
    mock.node_id = int(parameters.get("node-id", 42))
    mock.mapping_id = parameters.get("mapping-id", "")
    mock.AddProperty(MAIN_IFACE, "Version", dbus.Int32(4))
    mock.AddMethod(MAIN_IFACE, "CreateSession", "a{sv}", "o", "ret = self.qrc_create(args[0])")
    mock.qrc_create = lambda props: create_session(mock, props)


def _new_path(kind):
    root = mockobject.objects[MAIN_OBJ]
    root.next_id += 1
    return dbus.ObjectPath(f"{MAIN_OBJ}/{kind}/u{root.next_id}")


def create_session(root, props):
    path = _new_path("Session")
    root.AddObject(path, SESSION_IFACE, {}, [
        ("RecordVirtual", "a{sv}", "o", "ret = self.qrc_record(args[0])"),
        ("RecordMonitor", "sa{sv}", "o", "ret = self.qrc_record(args[1])"),
        ("Start", "", "", "self.qrc_start()"),
        ("Stop", "", "", ""),
    ])
    session = mockobject.objects[path]
    session.streams = []
    # A linked session is started through RemoteDesktop, which this mock does not see.
    session.linked = "remote-desktop-session-id" in props
    session.qrc_record = lambda p: record(session, p)
    session.qrc_start = lambda: start(session)
    return path


def record(session, props):
    path = _new_path("Stream")
    params = {"size": dbus.Struct((dbus.Int32(1280), dbus.Int32(720)), signature="ii")}
    root = mockobject.objects[MAIN_OBJ]
    if root.mapping_id:
        params["mapping-id"] = dbus.String(root.mapping_id)
    session.AddObject(path, STREAM_IFACE, {"Parameters": dbus.Dictionary(params, signature="sv")}, [])
    session.streams.append(path)
    if session.linked:
        start(session, delay=150)
    return path


def start(session, delay=20):
    node = mockobject.objects[MAIN_OBJ].node_id
    if node <= 0:
        return

    def emit():  # like Mutter: after Start has returned
        for p in session.streams:
            mockobject.objects[p].EmitSignal(STREAM_IFACE, "PipeWireStreamAdded", "u",
                                             [dbus.UInt32(node)])
        return False
    GLib.timeout_add(delay, emit)
