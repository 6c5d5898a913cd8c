"""Fixtures for the tests of the Python helper programs (`<folder>/helpers/tests`, each of whose
conftest.py takes them from here). They run with /usr/bin/python3 (the desktop's Python modules,
gi and dbusmock, belong to it) on private buses."""
import os
import sys

import pytest

SUPPORT = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(SUPPORT, "..", ".."))
MOCKS = os.path.join(SUPPORT, "mocks")
FAKES = os.path.join(SUPPORT, "fakes")
sys.path.insert(0, SUPPORT)
sys.path.insert(0, os.path.join(ROOT, "cmake"))
# The helper modules that helpers of several folders share, importable as they are embedded.
sys.path.insert(0, os.path.join(ROOT, "engine", "helpers"))

from embed import program_text  # noqa: E402
import leftovers  # noqa: E402
from services import SYSTEM_PYTHON, have, started_stack  # noqa: E402

__all__ = ["pytest_configure", "pytest_sessionfinish", "bus", "pipewire", "mutter"]


def pytest_configure(config):
    leftovers.become_subreaper()


def pytest_sessionfinish(session):
    leftovers.check_at_session_end(session)


def helper_command(main, args=()):
    """The helper `main` (a path from the top of the tree) as the agent runs it: the embedded
    program text, with the modules its folder's modules.txt declares, through -c."""
    text = program_text(os.path.join(ROOT, main))
    return [SYSTEM_PYTHON, "-u", "-c", text, *args]


def _desktop(tools, missing, *parts):
    """A fixture's stack of `parts`, skipping the test when a tool is missing here or a part does
    not start; closed at the test's end."""
    if not have(*tools):
        pytest.skip(missing + " missing")
    s = started_stack(*parts)
    yield s
    s.close()


@pytest.fixture
def bus():
    """A private session bus only (for python3-dbusmock)."""
    yield from _desktop(["dbus-daemon"], "dbus-daemon", "bus")


@pytest.fixture
def pipewire():
    """A private session bus with PipeWire and WirePlumber."""
    yield from _desktop(["dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0", "pw-dump"],
                        "PipeWire stack", "bus", "pipewire")


@pytest.fixture
def mutter():
    """Headless Mutter (Wayland only, one 1280x720 monitor) with PipeWire on a private bus."""
    yield from _desktop(["dbus-daemon", "pipewire", "wireplumber", "mutter", "gdbus"],
                        "Mutter stack", "bus", "pipewire", "mutter")
