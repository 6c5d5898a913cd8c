"""A picture that changes all the time on an X display (ffplay showing lavfi's testsrc2 at the
top left, no border), for tests and benchmarks whose streams must carry real motion."""
import os
import subprocess

import procs


class MovingPicture:
    def __init__(self, display, size, rate, window=None):
        """`size` "WxH" of the picture, `rate` its pictures a second; `window` (w, h) scales
        the window to that size."""
        # No session bus: ffplay (SDL) would autolaunch one that outlives the run; no sound card.
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy",
                   DBUS_SESSION_BUS_ADDRESS="disabled:")
        scale = ["-x", str(window[0]), "-y", str(window[1])] if window else []
        self.proc = subprocess.Popen(
            ["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}",
             "-left", "0", "-top", "0", "-noborder", *scale],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        # ffplay may not heed SIGTERM once its display is going: it is killed after 5 s.
        procs.end(self.proc, grace=5.0, group=False)
