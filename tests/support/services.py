"""Private desktop services for the helper tests: a session bus, PipeWire, headless Mutter, the
desktop portal, and a PipeWire video source. Each lives in a temporary folder of its own with its
own HOME and XDG folders (set before the bus starts: services it activates inherit them)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procs  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"
SUPPORT = os.path.dirname(os.path.abspath(__file__))
# python3-dbusmock template of the desktop portal (see its parameters there).
PORTAL_MOCK = os.path.join(SUPPORT, "mocks", "portal_mock.py")
# A fullscreen GTK3 window that prints the input events it gets (see there).
EVENT_LOGGER = os.path.join(SUPPORT, "eventlog.py")


def wait_for(cond, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if cond():
                return True
        except Exception:
            pass
        time.sleep(step)
    return False


def have(*tools):
    return all(shutil.which(t) for t in tools)


def have_gstreamer_for_python():
    """Whether the helpers' interpreter has GStreamer's bindings (the live encoders need them)."""
    return subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gst', '1.0'); "
                           "gi.require_version('GstVideo', '1.0'); from gi.repository import Gst"],
                          capture_output=True).returncode == 0


def started_stack(*parts):
    """A Stack with `parts` ("bus", "pipewire", "mutter", "portal") started in this order; the
    test is skipped when one does not start here."""
    s = Stack()
    try:
        for part in parts:
            getattr(s, "start_" + part)()
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        s.close()
        pytest.skip(f"desktop service did not start: {e}")
    return s


class Stack:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qrc-helpers-")
        self.run_dir = os.path.join(self.dir, "run")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.run_dir, mode=0o700)
        os.makedirs(self.home)
        self.bus = f"unix:path={self.run_dir}/bus"
        self.env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": self.run_dir,
            "XDG_CONFIG_HOME": f"{self.home}/.config", "XDG_CACHE_HOME": f"{self.home}/.cache",
            "XDG_DATA_HOME": f"{self.home}/.local/share", "XDG_STATE_HOME": f"{self.home}/.local/state",
            "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "DBUS_SESSION_BUS_ADDRESS": self.bus,
        }
        self.procs = []

    def start(self, cmd, env=None, log=None):
        out = open(os.path.join(self.dir, log), "wb") if log else subprocess.DEVNULL
        p = subprocess.Popen(cmd, env=env or self.env, stdout=out, stderr=subprocess.STDOUT
                             if log else subprocess.DEVNULL, start_new_session=True)
        self.procs.append(p)
        return p

    def run(self, cmd, timeout=10, **kw):
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout, **kw)

    def start_bus(self):
        self.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={self.bus}"])
        if not wait_for(lambda: os.path.exists(f"{self.run_dir}/bus")):
            raise RuntimeError("no session bus")
        return self

    def start_pipewire(self):
        self.start(["pipewire"], log="pipewire.log")
        if not wait_for(lambda: os.path.exists(f"{self.run_dir}/pipewire-0")):
            raise RuntimeError("no pipewire")
        self.start(["wireplumber"], log="wireplumber.log")
        return self

    def start_mutter(self, size="1280x720"):
        self.start(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", size],
                   log="mutter.log")
        if not wait_for(lambda: self.run(["gdbus", "introspect", "--session", "--dest",
                                          "org.gnome.Mutter.ScreenCast", "--object-path",
                                          "/org/gnome/Mutter/ScreenCast"]).returncode == 0, timeout=20):
            raise RuntimeError("mutter did not start: " + self.log("mutter.log"))
        wayland = [n for n in os.listdir(self.run_dir) if n.startswith("wayland-") and not n.endswith(".lock")]
        self.env["WAYLAND_DISPLAY"] = wayland[0] if wayland else "wayland-0"
        return self

    def start_portal(self):
        """xdg-desktop-portal with its GNOME back end, on a Mutter started before."""
        env = dict(self.env, XDG_CURRENT_DESKTOP="GNOME")
        self.env["XDG_CURRENT_DESKTOP"] = "GNOME"
        for exe in ("/usr/libexec/xdg-desktop-portal-gnome", "/usr/libexec/xdg-desktop-portal"):
            self.start([exe], env=env, log=os.path.basename(exe) + ".log")
        if not wait_for(lambda: "ScreenCast" in self.run(
                ["gdbus", "introspect", "--session", "--dest", "org.freedesktop.portal.Desktop",
                 "--object-path", "/org/freedesktop/portal/desktop"]).stdout, timeout=20):
            raise RuntimeError("no desktop portal")
        return self

    def start_video_source(self, width=640, height=480, fps=30, name="qrc-test-video"):
        """A live test picture as a PipeWire Video/Source node; returns its node id."""
        self.start(["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
                    f"video/x-raw,format=BGRx,width={width},height={height},framerate={fps}/1", "!",
                    "pipewiresink", "mode=provide",
                    f"stream-properties=props,media.class=Video/Source,node.name={name}"],
                   log=f"{name}.log")
        found = []

        def node():
            for obj in json.loads(self.run(["pw-dump"]).stdout or "[]"):
                props = (obj.get("info") or {}).get("props") or {}
                if obj.get("type", "").endswith(":Node") and props.get("node.name") == name:
                    found.append(obj["id"])
                    return True
            return False
        if not wait_for(node, timeout=15):
            raise RuntimeError("no video node: " + self.log(f"{name}.log"))
        return found[0]

    def start_portal_mock(self, **params):
        """The python3-dbusmock desktop portal (PORTAL_MOCK with `params`), once it owns the
        portal's name: the name must be this mock's, a previous one may still be leaving the
        bus."""
        p = self.start([SYSTEM_PYTHON, "-m", "dbusmock", "--template", PORTAL_MOCK, "-p",
                        json.dumps(params)])
        owner = ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method",
                 "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.portal.Desktop"]
        if not wait_for(lambda: self.run(owner).stdout.strip() == f"(uint32 {p.pid},)", timeout=10):
            raise AssertionError("mock portal did not start")
        return p

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def close(self):
        # Each leads a group of its own; a group may outlive its leader (what a service forked).
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, 15)
            except (ProcessLookupError, PermissionError):
                pass
        for p in reversed(self.procs):
            procs.end(p, grace=5)
        shutil.rmtree(self.dir, ignore_errors=True)
