"""A WebSocket viewer across an outage: the CLI viewer, silent for 0.8 s, opens new connections
until one gets through, moves its session there, and the agent ends the old session at once
(rather than after its write deadline, holding its capture and what it had in flight)."""
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from conftest import AGENT, Agent
from desktop import Xvfb, free_udp_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from link_fixtures import make_link  # noqa: E402,F401
from moving_picture import MovingPicture  # noqa: E402

TOKEN = "resume-token-1"
VIEWER = os.path.join(os.path.dirname(os.path.abspath(AGENT)), "quelvor-view")
pytestmark = pytest.mark.skipif(not (shutil.which("ffmpeg") and shutil.which("Xvfb")),
                                reason="ffmpeg or Xvfb missing")


@pytest.mark.parametrize("resume", [True, False], ids=["resume", "no-resume"])
def test_a_viewer_comes_back_from_an_outage_on_a_new_connection(make_link, agent_env, tmp_path, resume):
    link = make_link("delay=5ms")
    x = Xvfb(painter=False)
    mover = MovingPicture(x.display, "640x480", 30)
    try:
        env = dict(agent_env, DISPLAY=x.display)
        env.pop("WAYLAND_DISPLAY", None)
        agent = Agent(["netns", "exec", link.a_ns, os.path.abspath(AGENT), "--host", link.a_addr, "--port", "0",
                       "--udp-port", str(free_udp_port()), "--token", TOKEN], env, program="ip").wait_listening()
        v = link.popen_in(link.b_ns, [VIEWER, "--host", link.a_addr, "--port", str(agent.port), "--codec", "h264",
                                      "--fps", "30", "--bitrate", "4", "--stats", "--duration", "7",
                                      "--resume=" + ("true" if resume else "false")],
                          env=dict(os.environ, QUELVOR_VIEW_TOKEN=TOKEN), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(2.5)
            link.set("outage=1500ms")
            err = v.communicate(timeout=60)[1]
        finally:
            if v.poll() is None:
                v.kill()
                v.wait()
        _, agent_err = agent.stop()
        log = "\n".join(agent.lines) + agent_err
    finally:
        mover.close()
        x.close()
    resumed = re.search(r"^resumed: .*$", err, re.M)
    # Each line of figures is one second; after the outage the pictures come again at once.
    last = [int(n) for n in re.findall(r"^stats: frames=\d+ .*?decodable=(\d+)", err, re.M)][-2:]
    ended = "The viewer resumed on a new connection; its old session ended" in log
    if resume:
        assert resumed and ended, (err, log)
        assert err.count("\nhello: ") + err.startswith("hello: ") == 2, err
        assert min(last) >= 20, err
    else:
        assert not resumed and not ended, (err, log)
