"""The PyGObject module every helper takes (gio_bus), and each helper's answer where PyGObject is
missing, which goes through it."""
import json
import os
import subprocess

import pytest

import gio_bus
from helper_fixtures import helper_command


def _expect_portal(p):
    assert p.returncode == 2
    assert p.stderr.decode().splitlines() == \
        ["[WaylandPortal] PyGObject unavailable: no gi in this test"]


def _expect_gnome_stream(p):
    assert p.returncode == 2
    assert p.stderr.decode().splitlines() == \
        ["[GnomeVirtualStream] PyGObject unavailable: no gi in this test"]


def _expect_daemon(p):
    assert p.returncode == 2
    assert [json.loads(line) for line in p.stdout.decode().splitlines()] == \
        [{"ok": False, "error": "PyGObject unavailable: no gi in this test"}]


def _expect_kvm_receiver(p):
    # No READY line: the agent takes that as a receiver that did not start.
    assert p.returncode == 1
    assert p.stdout == b""
    assert "ImportError: no gi in this test" in p.stderr.decode()


@pytest.mark.parametrize("helper,args,expect", [
    ("wayland/helpers/portal_stream.py", [], _expect_portal),
    ("wayland/helpers/gnome_virtual_stream.py", ["Meta-0"], _expect_gnome_stream),
    ("vdd/helpers/gnome_vdd_daemon.py", [], _expect_daemon),
    ("kvm/helpers/kvm_receiver.py", [], _expect_kvm_receiver),
])
def test_each_helper_without_pygobject(tmp_path, helper, args, expect):
    fake = tmp_path / "gi"
    os.makedirs(fake)
    (fake / "__init__.py").write_text("raise ImportError('no gi in this test')\n")
    p = subprocess.run(helper_command(helper, args), env=dict(os.environ, PYTHONPATH=str(tmp_path)),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    expect(p)


class FakeBus:
    """Records subscriptions; `start` decides whether the signal comes."""

    def __init__(self):
        self.handlers = {}
        self.next_id = 1

    def signal_subscribe(self, sender, iface, member, path, arg0, flags, handler):
        assert (iface, member) == ("org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded")
        sid = self.next_id
        self.next_id += 1
        self.handlers[sid] = (path, handler)
        return sid

    def signal_unsubscribe(self, sid):
        del self.handlers[sid]

    def emit(self, path, node):
        Gio, GLib = gio_bus.load()
        for p, handler in list(self.handlers.values()):
            if p == path:
                handler(None, ":1.1", path, "org.gnome.Mutter.ScreenCast.Stream",
                        "PipeWireStreamAdded", GLib.Variant("(u)", (node,)))


def test_wait_node_takes_the_signal_of_its_stream_and_unsubscribes():
    gio_bus.load()
    bus = FakeBus()

    def start():
        bus.emit("/other", 7)
        bus.emit("/stream", 42)

    assert gio_bus.wait_node(bus, "/stream", start, 2000) == 42
    assert bus.handlers == {}


def test_wait_node_without_a_signal_is_0_within_its_wait_and_a_failing_start_passes_on():
    gio_bus.load()
    bus = FakeBus()
    assert gio_bus.wait_node(bus, "/stream", lambda: None, 50) == 0
    assert bus.handlers == {}

    def start():
        raise RuntimeError("refused")

    with pytest.raises(RuntimeError, match="refused"):
        gio_bus.wait_node(bus, "/stream", start, 50)
    assert bus.handlers == {}
