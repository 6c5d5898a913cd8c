"""PyGObject as every helper takes it: Gio and GLib at 2.0, a D-Bus method call with its reply
type, and the wait for the PipeWire node of a Mutter ScreenCast stream.

A module shared by the helpers of several folders: each declares it in the `modules.txt` beside
it, so it is put in front of the helper's program text (cmake/embed.py). `load` comes first;
the other functions use what it loaded.
"""
import time

Gio = None
GLib = None


def load():
    """(Gio, GLib) at 2.0. Raises what importing PyGObject raises where it is missing or broken:
    each helper reports that in its own words and ends with its own status."""
    global Gio, GLib
    import gi
    gi.require_version("Gio", "2.0")
    gi.require_version("GLib", "2.0")
    from gi.repository import Gio as gio, GLib as glib
    Gio, GLib = gio, glib
    return gio, glib


def call(bus, dest, path, iface, method, args=None, reply=None, timeout=5000, flags=None):
    """A blocking method call on `bus`; `reply` is the reply's type string (None: no check)."""
    return bus.call_sync(dest, path, iface, method, args,
                         GLib.VariantType(reply) if reply else None,
                         flags if flags is not None else Gio.DBusCallFlags.NONE, timeout, None)


def wait_node(bus, stream, start, timeout_ms, flags=None):
    """Runs `start` (what makes the ScreenCast `stream` begin) with the stream's
    PipeWireStreamAdded signal subscribed, then turns the default main context until the signal
    came or `timeout_ms` passed: the PipeWire node id, 0 when none came. What `start` raises
    passes on (the subscription ends either way)."""
    got = []

    def on_signal(_conn, _sender, _path, _iface, _name, params):
        got.append(params.unpack()[0])

    sub = bus.signal_subscribe(None, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                               stream, None,
                               flags if flags is not None else Gio.DBusSignalFlags.NONE, on_signal)
    try:
        start()
        ctx = GLib.MainContext.default()
        deadline = time.monotonic() + timeout_ms / 1000.0
        while not got and time.monotonic() < deadline:
            if not ctx.iteration(False):
                time.sleep(0.005)
    finally:
        bus.signal_unsubscribe(sub)
    return int(got[0]) if got else 0
