"""The test desktop itself: a PipeWire video node that a reader can take frames from, as the
stream helpers do."""
import subprocess


def test_video_source_node_gives_frames(pipewire):
    node = pipewire.start_video_source(320, 240)
    r = pipewire.run(["gst-launch-1.0", "-q", "pipewiresrc", f"path={node}", "num-buffers=3", "!",
                      "videoconvert", "!", "fakesink"], timeout=20)
    assert r.returncode == 0, r.stderr
