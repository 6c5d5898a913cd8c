"""The portal stream helper against a python3-dbusmock desktop portal that hands out a real
PipeWire video node: each way the portal session opens (or does not), the restore token file,
the input lines, and the pure parts (encoded size, arguments, input parsing)."""
import json
import os
import signal
import stat
import subprocess
import threading
import time

import pytest

import portal_stream as ps
from helper_fixtures import helper_command
from services import have, have_gstreamer_for_python, started_stack, wait_for
import procs

HELPER = "wayland/helpers/portal_stream.py"
SOURCE_W, SOURCE_H = 640, 480


# ---------------------------------------------------------------------------------------------
# Pure parts

# (stream, requested, encoded)
SIZES = [
    ((1080, 1920), (1920, 1080), (1080, 1920)),  # portrait keeps its orientation, full size
    ((3840, 2160), (1920, 1080), (1920, 1080)),
    ((1280, 720), (1920, 1080), (1280, 720)),   # never enlarged
    ((2560, 1600), (1920, 1080), (1728, 1080)),
    ((1366, 768), (1366, 768), (1366, 768)),
    ((1367, 769), (1920, 1080), (1366, 768)),   # even
    ((200, 100), (1920, 1080), (320, 240)),     # at least 320 x 240
    ((2160, 3840), (1280, 720), (720, 1280)),
    ((1001, 1000), (500, 500), (500, 500)),     # 1000 x 0.4995 = 499.5 rounds to 500, not 498
]


@pytest.mark.parametrize("stream,requested,encoded", SIZES)
def test_encoded_size(stream, requested, encoded):
    assert ps.encoded_size(*stream, *requested) == encoded


def test_arguments_and_their_defaults():
    home_token = os.path.join(os.path.expanduser("~"), ".quelvor_standalone",
                              "wayland_portal_token.txt")
    assert ps.parse_args([]) == (1920, 1080, 60, 8000, home_token, False)
    assert ps.parse_args(["1280", "720", "30", "4000", "/t/x.txt", "1"]) == \
        (1280, 720, 30, 4000, "/t/x.txt", True)
    assert ps.parse_args(["1280", "720", "30", "4000", "/t/x.txt", "yes"])[5] is False


STREAM = (57, 1280, 720)
# (line, call or None)
INPUT_LINES = [
    ("M 1.50000 -0.20000", ("NotifyPointerMotionAbsolute", "udd", (57, 1280.0, 0.0))),
    ("M 0.50000 0.25000", ("NotifyPointerMotionAbsolute", "udd", (57, 640.0, 180.0))),
    ("R 5 -3", ("NotifyPointerMotion", "dd", (5.0, -3.0))),
    ("B 272 1", ("NotifyPointerButton", "iu", (272, 1))),
    ("W -2", ("NotifyPointerAxisDiscrete", "ui", (0, -2))),
    ("K 65307 0", ("NotifyKeyboardKeysym", "iu", (65307, 0))),
    ("  K 97 1  ", ("NotifyKeyboardKeysym", "iu", (97, 1))),
    ("B 272", None),                  # too few fields
    ("X 1 2", None),                  # unknown
    ("M nan 0.5", None),              # not a number of the grammar
    ("M inf 0.5", None),
    ("M 1e3 0.5", None),
    ("B 1_000 1", None),              # Python would read this as 1000
    ("K ٣ 1", None),                  # a digit, but not an ASCII one
    ("B 272 1 extra", ("NotifyPointerButton", "iu", (272, 1))),
    ("", None),
]


@pytest.mark.parametrize("line,call", INPUT_LINES)
def test_input_lines(line, call):
    assert ps.input_call(line, STREAM) == call


# ---------------------------------------------------------------------------------------------
# The token file


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_token_file_is_created_0600_and_replaced_atomically(tmp_path):
    old = os.umask(0)
    try:
        tf = ps.TokenFile(str(tmp_path / "home" / ".quelvor_standalone" / "tok.txt"))
        os.mkdir(tmp_path / "home")
        assert tf.write("abc-123")
        folder = tmp_path / "home" / ".quelvor_standalone"
        assert mode(folder / "tok.txt") == 0o600 and mode(folder) == 0o755
        assert (folder / "tok.txt").read_text() == "abc-123\n"
        assert tf.read() == "abc-123"
        # A world-readable file left by someone else becomes a private one.
        os.chmod(folder / "tok.txt", 0o644)
        os.chmod(folder, 0o700)
        assert tf.write("def-456")
        assert mode(folder / "tok.txt") == 0o600
        assert mode(folder) == 0o700  # an existing folder keeps its mode
        assert tf.read() == "def-456"
        assert sorted(os.listdir(folder)) == ["tok.txt"]  # no temporary file left
    finally:
        os.umask(old)


def test_token_file_never_world_readable_while_written(tmp_path, monkeypatch):
    """The file has its final mode before a byte of the token is in it."""
    tf = ps.TokenFile(str(tmp_path / ".q" / "tok.txt"))
    seen = []
    real_write = os.write

    def spy(fd, data):
        seen.append(stat.S_IMODE(os.fstat(fd).st_mode))
        return real_write(fd, data)
    monkeypatch.setattr(os, "write", spy)
    old = os.umask(0)
    try:
        assert tf.write("secret-token")
    finally:
        os.umask(old)
    assert seen == [0o600]


def test_token_file_hostile_cases(tmp_path):
    home = tmp_path / "home"
    elsewhere = tmp_path / "elsewhere"
    os.makedirs(home)
    os.makedirs(elsewhere)
    (elsewhere / "tok.txt").write_text("victim-token\n")

    # The folder is a link: neither read nor written through.
    os.symlink(elsewhere, home / ".quelvor_standalone")
    tf = ps.TokenFile(str(home / ".quelvor_standalone" / "tok.txt"))
    assert tf.read() == ""
    assert not tf.write("new")
    tf.delete()
    assert (elsewhere / "tok.txt").read_text() == "victim-token\n"
    os.unlink(home / ".quelvor_standalone")

    # The file is a link: not read, not replaced; deleting removes the link only.
    os.mkdir(home / ".quelvor_standalone")
    link = home / ".quelvor_standalone" / "tok.txt"
    os.symlink(elsewhere / "tok.txt", link)
    assert tf.read() == ""
    assert not tf.write("new")
    assert os.path.islink(link)
    tf.delete()
    assert not os.path.lexists(link)
    assert (elsewhere / "tok.txt").read_text() == "victim-token\n"

    # A FIFO is not read (and does not block), nor replaced.
    os.mkfifo(link)
    assert tf.read() == ""
    assert not tf.write("new")
    os.unlink(link)

    # Too long, or not a token: no token.
    link.write_text("x" * 5000)
    assert tf.read() == ""
    link.write_bytes(b"two words\n")
    assert tf.read() == ""
    link.write_bytes(b"\xff\xfe\n")
    assert tf.read() == ""
    # A token that would add a line or a field is never written.
    assert not tf.write("a\nb") and not tf.write("a b") and not tf.write("")


def test_token_file_relative_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tf = ps.TokenFile(".quelvor_standalone/wayland_portal_token.txt")
    assert tf.write("t1")
    assert (tmp_path / ".quelvor_standalone" / "wayland_portal_token.txt").read_text() == "t1\n"


# ---------------------------------------------------------------------------------------------
# The helper against the mock portal


@pytest.fixture(scope="module")
def desktop():
    if not have("dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0", "pw-dump"):
        pytest.skip("PipeWire stack missing")
    s = started_stack("bus", "pipewire")
    if s.run(["gst-inspect-1.0", "x264enc"]).returncode != 0:
        s.close()
        pytest.skip("x264enc missing")
    yield s
    s.close()


class Run:
    """One mock portal and one helper run."""
    count = 0

    def __init__(self, stack, tmp_path, size=(SOURCE_W, SOURCE_H), req=(1280, 720), **params):
        self.stack = stack
        Run.count += 1
        # A source of its own: GStreamer's PipeWire sink gives no more buffers once a reader
        # has come and gone.
        node = stack.start_video_source(SOURCE_W, SOURCE_H, name=f"qrc-video-{Run.count}")
        self.source = stack.procs[-1]
        self.log_path = str(tmp_path / f"portal-{Run.count}.jsonl")
        self.token_path = str(tmp_path / "home" / ".quelvor_standalone" / "wayland_portal_token.txt")
        os.makedirs(tmp_path / "home", exist_ok=True)
        self.params = dict(log=self.log_path, node=node, size=list(size) if size else None,
                           pipewire=os.path.join(stack.run_dir, "pipewire-0"), **params)
        self.req = req
        self.out_path = str(tmp_path / f"out-{Run.count}.h264")
        self.mock = None
        self.helper = None
        self.err = []

    def start_mock(self):
        self.mock = self.stack.start_portal_mock(**self.params)

    def start(self, extra_env=None):
        if self.mock is None:
            self.start_mock()
        self.err = []
        args = [str(self.req[0]), str(self.req[1]), "30", "2000", self.token_path, "0"]
        env = dict(self.stack.env, **(extra_env or {}))
        self.out = open(self.out_path, "wb")
        self.helper = subprocess.Popen(helper_command(HELPER, args), env=env,
                                       stdin=subprocess.PIPE, stdout=self.out,
                                       stderr=subprocess.PIPE, start_new_session=True)
        self.reader = threading.Thread(target=self._read_err, daemon=True)
        self.reader.start()
        return self

    def _read_err(self):
        for line in self.helper.stderr:
            self.err.append(line.decode(errors="replace").rstrip("\n"))

    def wait_line(self, prefix, timeout=20):
        assert wait_for(lambda: any(l.startswith(prefix) for l in self.err), timeout=timeout), \
            "\n".join(self.err)
        return next(l for l in self.err if l.startswith(prefix))

    def wait_output(self, size=2000, timeout=20):
        assert wait_for(lambda: os.path.getsize(self.out_path) >= size, timeout=timeout), \
            "\n".join(self.err)

    def finish(self, timeout=20):
        rc = self.helper.wait(timeout)
        self.reader.join(5)
        self.out.close()
        return rc

    def stop(self):
        # Before the ladder starts, SIGTERM ends the helper at once; from then on it exits 0.
        self.wait_line("[WaylandPortal] Trying ")
        self.helper.send_signal(signal.SIGTERM)
        return self.finish()

    def calls(self, method=None):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            recs = [json.loads(l) for l in f]
        return [r for r in recs if method is None or r["method"] == method]

    def close(self):
        for p in (self.helper, self.mock, self.source):
            procs.end(p, grace=0)
        if self.helper is not None and not self.out.closed:
            self.out.close()


@pytest.fixture
def run(desktop, tmp_path):
    made = []

    def make(**kw):
        r = Run(desktop, tmp_path, **kw)
        made.append(r)
        return r
    yield make
    for r in made:
        r.close()


def options(call, n=-1):
    return call["args"][n]


def test_combined_session_streams_and_injects(run):
    r = run().start()
    active = r.wait_line("[WaylandPortal] Active")
    assert active == f"[WaylandPortal] Active node={r.params['node']} size=640x480 rd_input=True"
    assert r.wait_line("[WaylandPortal] Encoded") == \
        "[WaylandPortal] Encoded=640x480 fps=30 bitrate=2000kbps"
    r.wait_output()

    create = r.calls("CreateSession")
    assert [c["iface"] for c in create] == ["org.freedesktop.portal.RemoteDesktop"]
    pid = r.helper.pid
    assert options(create[0])["handle_token"] == f"quelvor_{pid}_1"
    assert options(create[0])["session_handle_token"].startswith(f"quelvor_sess_{pid}_")
    dev = r.calls("SelectDevices")
    assert len(dev) == 1
    assert options(dev[0]) == {"handle_token": f"quelvor_{pid}_2", "types": 3, "persist_mode": 2}
    src = r.calls("SelectSources")
    assert options(src[0]) == {"handle_token": f"quelvor_{pid}_3", "types": 1, "multiple": False,
                               "cursor_mode": 2}
    start = r.calls("Start")
    assert [c["iface"] for c in start] == ["org.freedesktop.portal.RemoteDesktop"]
    assert start[0]["args"][1] == ""

    lines = ["M 1.50000 -0.20000", "B 272", "B 272 1", "X 1 2", "M nan 1", "W -2", "R 5 -3",
             "K 97 1", "B 272 0"]
    r.helper.stdin.write(("\n".join(lines) + "\n").encode())
    r.helper.stdin.flush()
    assert wait_for(lambda: len(r.calls("NotifyPointerButton")) == 2, timeout=10)
    notes = [(c["method"], c["args"][2:]) for c in r.calls() if c["method"].startswith("Notify")]
    assert notes == [
        ("NotifyPointerMotionAbsolute", [r.params["node"], 640.0, 0.0]),
        ("NotifyPointerButton", [272, 1]),
        ("NotifyPointerAxisDiscrete", [0, -2]),
        ("NotifyPointerMotion", [5.0, -3.0]),
        ("NotifyKeyboardKeysym", [97, 1]),
        ("NotifyPointerButton", [272, 0]),
    ]
    session = r.calls("SelectDevices")[0]["args"][0]
    assert all(c["args"][0] == session for c in r.calls() if c["method"].startswith("Notify"))
    assert r.stop() == 0


@pytest.mark.parametrize("rd_create", ["error", "refuse"])
def test_screen_cast_only_fallback(run, rd_create):
    r = run(rd_create=rd_create, restore_token="sc-token-1").start()
    assert r.wait_line("[WaylandPortal] Active").endswith("rd_input=False")
    r.wait_output()
    create = r.calls("CreateSession")
    assert [c["iface"] for c in create] == ["org.freedesktop.portal.RemoteDesktop",
                                            "org.freedesktop.portal.ScreenCast"]
    assert options(create[1])["session_handle_token"].startswith(f"quelvor_sc_{r.helper.pid}_")
    assert r.calls("SelectDevices") == []
    # Persistence moves to SelectSources in a screen-cast-only session.
    src = options(r.calls("SelectSources")[0])
    assert src["persist_mode"] == 2 and "restore_token" not in src
    assert [c["iface"] for c in r.calls("Start")] == ["org.freedesktop.portal.ScreenCast"]

    # Input is read and dropped: a writer far past a pipe's capacity is never held up.
    data = b"K 97 1\n" * 40000
    writer = threading.Thread(target=lambda: (r.helper.stdin.write(data), r.helper.stdin.flush()))
    writer.start()
    writer.join(15)
    assert not writer.is_alive()
    assert [c for c in r.calls() if c["method"].startswith("Notify")] == []
    assert r.stop() == 0

    # The saved token goes to SelectSources next time.
    r2 = run(rd_create=rd_create).start()
    r2.wait_line("[WaylandPortal] Encoded")
    assert options(r2.calls("SelectSources")[0])["restore_token"] == "sc-token-1"
    assert r2.stop() == 0


@pytest.mark.parametrize("select_devices,granted", [("persist_error", True), ("error", False)])
def test_select_devices_fallback(run, select_devices, granted):
    r = run(select_devices=select_devices).start()
    fallback = r.wait_line("[WaylandPortal] SelectDevices(persist) fallback: ")
    assert "devices refused" in fallback
    assert r.wait_line("[WaylandPortal] Active").endswith(f"rd_input={granted}")
    dev = r.calls("SelectDevices")
    assert len(dev) == 2
    assert "persist_mode" not in options(dev[1]) and options(dev[1])["types"] == 3
    assert r.stop() == 0


def test_commands_reach_the_encoder_and_input_still_flows(run):
    """Key requests and new rates share the input pipe with input: the running encoder takes a
    key request and a new bit rate (under gst-launch, without GStreamer's bindings, it starts
    again for each), a new frame rate starts it again on the same node (no new portal session),
    a bad command is ignored and said once, and input goes on."""
    live = have_gstreamer_for_python()
    r = run().start()
    r.wait_line("[WaylandPortal] Trying GStreamer encoder: x264enc")
    r.wait_output()
    r.helper.stdin.write(b"rate 900 0\nrate 99999999 0\nrate 1000 x\nB 272 1\nkey\n")
    r.helper.stdin.flush()
    assert wait_for(lambda: len(r.calls("NotifyPointerButton")) == 1, timeout=10)
    size = os.path.getsize(r.out_path)
    r.wait_output(size + 2000)
    time.sleep(1.1)
    r.helper.stdin.write(b"rate 900 20\n")
    r.helper.stdin.flush()
    assert wait_for(lambda: any("again (rate): 900kbps 20fps" in l for l in r.err), timeout=10), r.err
    size = os.path.getsize(r.out_path)
    r.wait_output(size + 2000)  # the restarted encoder streams on the same node
    again = [l for l in r.err if "again" in l]
    assert again == ([] if live else ["[WaylandPortal] Starting x264enc again (rate): 900kbps 30fps"]) + [
        "[WaylandPortal] Starting x264enc again (rate): 900kbps 20fps"], r.err
    assert [l for l in r.err if "not a command" in l] == [
        "[WaylandPortal] Ignored a line on standard input that is not a command (said once)"]
    assert len(r.calls("Start")) == 1 and len(r.calls("OpenPipeWireRemote")) == 1
    assert r.stop() == 0


def test_end_of_input_ends_the_stream_and_its_encoder(run):
    """An agent killed outright closes the helper's input: the helper stops as on SIGTERM."""
    r = run().start()
    r.wait_line("[WaylandPortal] Trying ")
    r.helper.stdin.close()
    assert r.finish(timeout=15) == 0
    assert wait_for(lambda: not group_alive(r.helper.pid), timeout=10), group_alive(r.helper.pid, names=True)


def group_alive(pgid, names=False):
    """Whether a process of the group still runs (a zombie waiting for its reaper does not);
    with names, the running members' command lines."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) == pgid and fields[0] != "Z":
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    found.append(f.read().replace(b"\0", b" ").decode(errors="replace")[:120])
        except (OSError, IndexError, ValueError):
            continue
    return found if names else bool(found)


def test_consent_refused_ends_with_status_3(run):
    r = run(start_code=1).start()
    assert r.finish() == 3
    assert r.err[-1] == "[WaylandPortal] ScreenCast/RemoteDesktop portal session cancelled or unavailable."
    assert len(r.calls("Start")) == 1  # no token was saved: no second opening


def test_restore_token_saved_reused_and_never_logged(run):
    r = run(restore_token="2f0c-first").start()
    r.wait_output()
    assert r.stop() == 0
    assert open(r.token_path).read() == "2f0c-first\n"
    assert mode(r.token_path) == 0o600
    assert not any("2f0c" in l for l in r.err)

    r2 = run(restore_token="2f0c-second").start()
    r2.wait_output()
    assert r2.stop() == 0
    assert options(r2.calls("SelectDevices")[0])["restore_token"] == "2f0c-first"
    assert open(r.token_path).read() == "2f0c-second\n"
    assert not any("2f0c" in l for l in r2.err)


def test_failing_saved_token_is_deleted_and_retried_once(run):
    r = run(stale_tokens=["stale-1"], restore_token="fresh-2")
    os.makedirs(os.path.dirname(r.token_path))
    with open(r.token_path, "w") as f:
        f.write("stale-1\n")
    r.start()
    r.wait_output()
    assert r.stop() == 0
    dev = r.calls("SelectDevices")
    assert [options(d).get("restore_token") for d in dev] == ["stale-1", None]
    assert len(r.calls("CreateSession")) == 2
    assert open(r.token_path).read() == "fresh-2\n"


def test_token_is_kept_when_a_step_after_start_fails(run):
    """The user consented at Start: the token is saved before the steps after it, so their
    failure does not cost the next stream the consent dialog; the one more opening uses it."""
    r = run(restore_token="kept-1", no_streams=True).start()
    assert r.finish() == 3
    assert open(r.token_path).read() == "kept-1\n"
    assert mode(r.token_path) == 0o600
    dev = r.calls("SelectDevices")
    assert [options(d).get("restore_token") for d in dev] == [None, "kept-1"]
    assert not any("kept-1" in l for l in r.err)


def test_failing_saved_token_and_a_refusal_leave_no_token(run):
    r = run(start_code=1)
    os.makedirs(os.path.dirname(r.token_path))
    with open(r.token_path, "w") as f:
        f.write("stale-1\n")
    r.start()
    assert r.finish() == 3
    assert len(r.calls("Start")) == 2  # once with the token, once without: not more
    assert not os.path.exists(r.token_path)


def test_portal_without_stream_size_uses_the_requested_size(run):
    r = run(size=None, req=(SOURCE_W, SOURCE_H)).start()
    assert r.wait_line("[WaylandPortal] Active").endswith(f"size={SOURCE_W}x{SOURCE_H} rd_input=True")
    assert r.stop() == 0


def test_no_portal_on_the_bus_ends_with_status_3(desktop, tmp_path):
    p = subprocess.run(helper_command(HELPER, ["640", "480", "30", "2000",
                                                        str(tmp_path / "t.txt"), "0"]),
                       env=desktop.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert p.returncode == 3
    assert p.stderr.decode().splitlines()[-1] == \
        "[WaylandPortal] ScreenCast/RemoteDesktop portal session cancelled or unavailable."


def test_without_gst_launch_ends_with_status_4(run, tmp_path):
    # A search path with python3's folder only: no GStreamer tools.
    bindir = tmp_path / "bin"
    os.makedirs(bindir)
    r = run().start(extra_env={"PATH": str(bindir)})
    assert r.finish() == 4
    assert r.err[-1] == "[WaylandPortal] gst-launch-1.0 not installed."


def test_without_pygobject_ends_with_status_2(tmp_path):
    fake = tmp_path / "gi"
    os.makedirs(fake)
    (fake / "__init__.py").write_text("raise ImportError('no gi in this test')\n")
    p = subprocess.run(helper_command(HELPER, []), env=dict(os.environ, PYTHONPATH=str(tmp_path)),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert p.returncode == 2
    assert p.stderr.decode().splitlines() == \
        ["[WaylandPortal] PyGObject unavailable: no gi in this test"]
