"""Loss repair on the UDP highway across the link emulator: the CLI viewer, which asks for
repair, gets nearly every picture whole at 1 % and 5 % loss, and resends are what does it."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import AGENT, Agent
from desktop import Xvfb, free_udp_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from link_fixtures import make_link  # noqa: E402,F401
from moving_picture import MovingPicture  # noqa: E402

TOKEN = "repair-token-1"
VIEWER = os.path.join(os.path.dirname(os.path.abspath(AGENT)), "quelvor-view")
pytestmark = pytest.mark.skipif(not (shutil.which("ffmpeg") and shutil.which("ffplay") and shutil.which("Xvfb")),
                                reason="ffmpeg, ffplay or Xvfb missing")


@pytest.fixture
def moving_desktop():
    """A 640x480 Xvfb desktop with a moving test picture (so that pictures span many fragments)."""
    x = Xvfb(painter=False)
    mover = MovingPicture(x.display, "640x480", 30)
    yield x
    mover.close()
    x.close()


def view_across(link, desktop, agent_env, tmp_path, *extra):
    env = dict(agent_env, DISPLAY=desktop.display)
    env.pop("WAYLAND_DISPLAY", None)
    agent = Agent(["netns", "exec", link.a_ns, os.path.abspath(AGENT), "--host", link.a_addr, "--port", "0",
                   "--udp-port", str(free_udp_port()), "--token", TOKEN], env, program="ip").wait_listening()
    out = tmp_path / "v.h264"
    v = link.popen_in(link.b_ns, [VIEWER, "--host", link.a_addr, "--port", str(agent.port), "--codec", "h264",
                                  "--fps", "30", "--bitrate", "4", "--udp", "--stats", "--duration", "10",
                                  "--out", str(out), *extra],
                      env=dict(os.environ, QUELVOR_VIEW_TOKEN=TOKEN), stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE, text=True)
    try:
        err = v.communicate(timeout=60)[1]
    finally:
        if v.poll() is None:
            v.kill()
            v.wait()
    agent.stop()
    m = re.search(r"udp: frames=(\d+) repaired=(\d+) lost=(\d+)(?: resent=(\d+) idr=(\d+))?", err)
    assert m, err
    return [int(g) if g is not None else None for g in m.groups()], err


@pytest.mark.parametrize("steps,most_lost", [(("delay=10ms", "loss=1%"), 0.01), (("delay=25ms", "loss=5%"), 0.02)],
                         ids=["1%-20ms", "5%-50ms"])
def test_repair_keeps_pictures_whole_on_a_lossy_link(make_link, moving_desktop, agent_env, tmp_path, steps,
                                                     most_lost):
    link = make_link(*steps)
    (frames, parity, lost, resent, idr), err = view_across(link, moving_desktop, agent_env, tmp_path)
    assert resent is not None, f"the agent did not take the repair request: {err}"
    assert frames > 60, err
    # Losses were there, and repair mended them: parity sized to the reported loss, else resends.
    assert parity + resent > 0, err
    assert lost <= max(1, most_lost * frames), err


def test_a_viewer_that_asks_for_nothing_gets_parity_alone(make_link, moving_desktop, agent_env, tmp_path):
    link = make_link("delay=10ms", "loss=1%")
    (frames, parity, lost, resent, idr), err = view_across(link, moving_desktop, agent_env, tmp_path,
                                                          "--repair=false")
    assert resent is None and frames > 60, err
