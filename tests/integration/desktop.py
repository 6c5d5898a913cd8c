"""Real desktops for the end-to-end tests: a private Xvfb with a picture on it, a UDP port."""
import os
import shutil
import socket
import subprocess
import time

import pytest


class Xvfb:
    def __init__(self, width=640, height=480):
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", f"{width}x{height}x24",
                                      "-nolisten", "tcp", "-noreset"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        number = self.proc.stdout.readline().decode().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self.painter = None
        if shutil.which("xlogo"):
            self.painter = subprocess.Popen(["xlogo", "-geometry", f"{width}x{height}+0+0", "-bg", "#3366cc"],
                                            env=dict(os.environ, DISPLAY=self.display),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        for p in (self.painter, self.proc):
            if p and p.poll() is None:
                p.terminate()
                p.wait(10)


@pytest.fixture
def xvfb():
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb missing")
    x = Xvfb()
    yield x
    x.close()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return False
