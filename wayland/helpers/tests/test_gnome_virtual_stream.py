"""The GNOME virtual stream helper: its arguments, its failures against mocked Mutter, and a
decodable H.264 stream of a real virtual monitor of headless Mutter 43."""
import json
import os
import select
import signal
import subprocess
import time

import pytest

import gnome_virtual_stream as gvs
from helper_fixtures import MOCKS, helper_command
from services import SYSTEM_PYTHON, have, wait_for

HELPER = "wayland/helpers/gnome_virtual_stream.py"


@pytest.mark.parametrize("argv,want", [
    (["Meta-1", "1366", "769", "30", "8000", "1"], ("Meta-1", 1366, 768, 30, 8000, True)),
    ([" Meta-2 ", "100", "100", "5", "100", "0"], ("Meta-2", 320, 240, 15, 2000, False)),
    (["Meta-3", "9000", "5001", "500", "900000", "yes"], ("Meta-3", 9000, 5000, 120, 80000, False)),
    (["Meta-4", "x", "", "fast"], ("Meta-4", 1920, 1080, 60, 15000, False)),
    ([], ("", 1920, 1080, 60, 15000, False)),
])
def test_arguments_are_clamped_again(argv, want):
    assert gvs.parse_args(argv) == want


def run_helper(env, args, timeout=20):
    return subprocess.run(helper_command(HELPER, args), env=env, capture_output=True,
                          timeout=timeout)


@pytest.fixture
def screencast_mock(bus, tmp_path):
    def start(**params):
        bus.start([SYSTEM_PYTHON, "-m", "dbusmock", "--template",
                   os.path.join(MOCKS, "mutter_screencast.py"), "-p", json.dumps(params)])
        assert wait_for(lambda: "CreateSession" in bus.run(
            ["gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.ScreenCast",
             "--object-path", "/org/gnome/Mutter/ScreenCast"]).stdout)
        return bus
    return start


def test_no_node_ends_with_status_3(screencast_mock):
    stack = screencast_mock(**{"node-id": 0})
    start = time.monotonic()
    r = run_helper(stack.env, ["Meta-1", "640", "480", "30", "4000", "0"])
    assert r.returncode == 3
    assert 3.5 < time.monotonic() - start < 15
    assert b"[GnomeVirtualStream] RecordMonitor(Meta-1) produced no node_id\n" in r.stderr


def test_without_gst_launch_ends_with_status_4(screencast_mock, tmp_path):
    stack = screencast_mock()
    r = run_helper(dict(stack.env, PATH=str(tmp_path)), ["Meta-1", "640", "480", "30", "4000", "0"])
    assert (r.returncode, r.stderr) == (4, b"[GnomeVirtualStream] gst-launch-1.0 not installed.\n")


def virtual_monitor(stack, w, h):
    """A virtual monitor made by the daemon; returns (daemon process, connector)."""
    p = subprocess.Popen(helper_command("vdd/helpers/gnome_vdd_daemon.py"), env=stack.env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdout.readline()
    p.stdin.write(json.dumps({"cmd": "set", "count": 1, "w": w, "h": h}).encode() + b"\n")
    p.stdin.flush()
    r = json.loads(p.stdout.readline())
    assert r["ok"], r
    return p, r["monitors"][0]["connector"]


def test_real_mutter_virtual_monitor_streams_as_h264_at_its_size(mutter, tmp_path):
    if not have("ffprobe"):
        pytest.skip("ffprobe missing")
    daemon, connector = virtual_monitor(mutter, 640, 480)
    try:
        p = subprocess.Popen(helper_command(HELPER, [connector, "640", "480", "30", "2000", "0"]),
                             env=mutter.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        data = b""
        deadline = time.monotonic() + 20
        while len(data) < 20000 and time.monotonic() < deadline:
            if select.select([p.stdout], [], [], 0.5)[0]:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
        p.send_signal(signal.SIGTERM)
        assert p.wait(10) == 0
        err = p.stderr.read().decode()
        assert f"[GnomeVirtualStream] Active connector={connector} " in err
        assert "Encoded=640x480 fps=30 bitrate=2000kbps" in err
        out = tmp_path / "v.h264"
        out.write_bytes(data)
        probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", str(out)],
                               capture_output=True, text=True, timeout=20)
        assert probe.stdout.strip() == "640,480", (probe.stderr, err)
    finally:
        daemon.stdin.close()
        daemon.wait(10)


def test_real_mutter_unknown_connector_fails_with_status_1(mutter):
    r = run_helper(mutter.env, ["HDMI-9", "640", "480", "30", "2000", "0"])
    assert r.returncode == 1
