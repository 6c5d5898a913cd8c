"""python3-dbusmock template: org.gnome.Mutter.RemoteDesktop, sessions that accept input."""
import dbus
from dbusmock import mockobject

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
MAIN_OBJ = "/org/gnome/Mutter/RemoteDesktop"
MAIN_IFACE = "org.gnome.Mutter.RemoteDesktop"
SYSTEM_BUS = False
SESSION_IFACE = MAIN_IFACE + ".Session"


def load(mock, parameters):
    mock.next_id = 0
    mock.AddMethod(MAIN_IFACE, "CreateSession", "", "o", "ret = self.qrc_create()")
    mock.qrc_create = lambda: create_session(mock)


def create_session(root):
    root.next_id += 1
    path = dbus.ObjectPath(f"{MAIN_OBJ}/Session/u{root.next_id}")
    root.AddObject(path, SESSION_IFACE, {"SessionId": dbus.String(f"rd-{root.next_id}")}, [
        ("Start", "", "", ""),
        ("Stop", "", "", ""),
        ("NotifyPointerMotionAbsolute", "sdd", "", ""),
        ("NotifyPointerMotionRelative", "dd", "", ""),
        ("NotifyPointerButton", "ib", "", ""),
        ("NotifyPointerAxisDiscrete", "ui", "", ""),
        ("NotifyKeyboardKeysym", "ub", "", ""),
    ])
    return path
