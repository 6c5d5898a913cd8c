"""A small GTK3 Wayland client: a fullscreen window that prints the pointer and key events it
receives, one line each ("motion X Y", "button-press N X Y", "key-press NAME"), and "mapped" and
"focused" when it is. Motion is in window coordinates, or in the screen's with --root."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

ROOT = "--root" in sys.argv[1:]

w = Gtk.Window(title="eventlog")
w.fullscreen()


def event(_, e):
    kind = e.type.value_nick
    if kind.startswith("key"):
        print(kind, Gdk.keyval_name(e.keyval), flush=True)
    elif kind.startswith("button"):
        print(kind, e.button, int(e.x), int(e.y), flush=True)
    elif kind == "motion-notify":
        x, y = (e.x_root, e.y_root) if ROOT else (e.x, e.y)
        print("motion", int(x), int(y), flush=True)
    return False


w.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.KEY_RELEASE_MASK
             | Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK
             | Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.FOCUS_CHANGE_MASK)
for s in ("key-press-event", "key-release-event", "button-press-event", "button-release-event",
          "motion-notify-event"):
    w.connect(s, event)
w.connect("map-event", lambda *a: print("mapped", flush=True))
w.connect("focus-in-event", lambda *a: print("focused", flush=True))
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
