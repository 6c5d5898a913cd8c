"""Fixtures for the tests of the Python helper programs. They run with /usr/bin/python3 (the
desktop's Python modules, gi and dbusmock, belong to it) on private buses."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "cmake"))
for folder in ("wayland", "vdd", "kvm"):
    path = os.path.join(ROOT, folder, "helpers")
    if os.path.isdir(path):
        sys.path.insert(0, path)

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from embed_helper import program_text  # noqa: E402
import leftovers  # noqa: E402
from services import SYSTEM_PYTHON, Stack, have  # noqa: E402


def pytest_configure(config):
    leftovers.become_subreaper()


def pytest_sessionfinish(session):
    leftovers.check_at_session_end(session)


def helper_command(main, modules=(), args=()):
    """The helper as the agent runs it: the embedded program text, through -c."""
    text = program_text(os.path.join(ROOT, main), [os.path.join(ROOT, m) for m in modules])
    return [SYSTEM_PYTHON, "-u", "-c", text, *args]


def _stack(*parts):
    s = Stack()
    try:
        for part in parts:
            getattr(s, "start_" + part)()
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        s.close()
        pytest.skip(f"desktop service did not start: {e}")
    return s


@pytest.fixture
def bus():
    """A private session bus only (for python3-dbusmock)."""
    if not have("dbus-daemon"):
        pytest.skip("dbus-daemon missing")
    s = _stack("bus")
    yield s
    s.close()


@pytest.fixture
def pipewire():
    """A private session bus with PipeWire and WirePlumber."""
    if not have("dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0", "pw-dump"):
        pytest.skip("PipeWire stack missing")
    s = _stack("bus", "pipewire")
    yield s
    s.close()


@pytest.fixture
def mutter():
    """Headless Mutter (Wayland only, one 1280x720 monitor) with PipeWire on a private bus."""
    if not have("dbus-daemon", "pipewire", "wireplumber", "mutter", "gdbus"):
        pytest.skip("Mutter stack missing")
    s = _stack("bus", "pipewire", "mutter")
    yield s
    s.close()
