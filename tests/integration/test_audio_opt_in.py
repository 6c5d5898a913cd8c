"""Audio only for viewers that ask for it, and Opus for those that ask for that, against the real
agent on Xvfb with a PipeWire null sink playing a tone."""
import asyncio
import os
import subprocess
import wave

import pytest

from desktop import free_udp_port, pulse, wait_for, xvfb  # noqa: F401 (fixtures)
from procs import descendants
from viewer import Session

TOKEN = "audio-token-1"


def run(coro):
    return asyncio.run(coro)


def descendants_named(pid, name):
    """Processes below `pid` whose command name is `name`."""
    return [p for p, (comm, _) in descendants(pid).items() if comm == name]


def audio_agent(start_agent, agent_env, xvfb, pulse):
    env = dict(agent_env, DISPLAY=xvfb.display, XDG_RUNTIME_DIR=pulse.dir)
    env.pop("PULSE_SERVER", None)
    return start_agent("--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()),
                       "--token", TOKEN, env=env)


def test_no_recorder_until_the_viewer_asks_for_sound(start_agent, agent_env, xvfb, pulse):
    a = audio_agent(start_agent, agent_env, xvfb, pulse)
    pulse.play_tone(20)

    async def go():
        s = await Session.open(a.port, f"token={TOKEN}&codec=h264&audio=0")
        await s.next_message("hello")
        await s.packets_until(20, kind="H", timeout=30)  # the session is well under way
        assert descendants_named(a.proc.pid, "parec") == []
        assert not [p for p in s.packets if p["kind"] == "A"]
        assert not [m for m in s.messages if m.get("type") == "audio_info"]

        await s.send({"type": "config", "audio": True})
        await s.packets_until(10, kind="A", timeout=20)
        assert descendants_named(a.proc.pid, "parec")

        await s.send({"type": "config", "audio": False})
        assert wait_for(lambda: descendants_named(a.proc.pid, "parec") == [], timeout=5)
        await s.ws.close()

    run(go())
    a.stop()
    assert not [line for line in a.lines if "Audio capture" in line], a.lines


def test_opus_viewer_gets_the_tone(start_agent, agent_env, xvfb, pulse, tmp_path):
    a = audio_agent(start_agent, agent_env, xvfb, pulse)
    pulse.play_tone(20)

    # The protocol: told of the codec first, then Opus packets (far smaller than PCM's 3840
    # bytes a 20 ms chunk at 48 kHz) behind the usual audio header.
    async def go():
        s = await Session.open(a.port, f"token={TOKEN}&codec=h264&audio_sr=48000&audio_codec=opus&audio_kbps=32")
        info = await s.next_message("audio_info")
        assert info == {"type": "audio_info", "codec": "opus", "rate": 48000, "channels": 2, "kbps": 32,
                        "frame_ms": 20}
        audio = await s.packets_until(50, kind="A", timeout=30)
        assert all((p["flags"], p["word"]) == (2, 48000) for p in audio)
        assert all(0 < len(p["body"]) < 400 for p in audio), [len(p["body"]) for p in audio]
        await s.ws.close()

    run(go())

    # The command-line viewer decodes them to a WAV that holds the tone.
    viewer = os.path.join(os.path.dirname(a.program), "quelvor-view")
    out = tmp_path / "a.wav"
    r = subprocess.run([viewer, "--port", str(a.port), "--opus", "48", "--wav", str(out), "--duration", "4"],
                       env=dict(os.environ, QUELVOR_VIEW_TOKEN=TOKEN), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert '"codec":"opus"' in r.stderr, r.stderr
    assert "did not decode" not in r.stderr, r.stderr
    with wave.open(str(out)) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, 24000, 2)
        frames = w.readframes(w.getnframes())
        seconds = w.getnframes() / w.getframerate()
    assert seconds > 2, seconds
    samples = [int.from_bytes(frames[i:i + 2], "little", signed=True) for i in range(0, len(frames), 2)]
    assert max(abs(v) for v in samples) > 1000


@pytest.mark.hostile
def test_hostile_audio_settings_are_clamped_or_ignored(start_agent, agent_env, xvfb):
    env = dict(agent_env, DISPLAY=xvfb.display)
    a = start_agent("--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN,
                    env=env)
    # No sound server here: the viewer is told of the codec before any recorder starts.
    cases = [
        ("audio_codec=opus&audio_kbps=-5", 6),
        ("audio_codec=opus&audio_kbps=4000000000", 256),
        ("audio_codec=opus&audio_kbps=99999999999999999999999", 64),
        ("audio_codec=opus&audio_kbps=loud", 64),
        ("audio_codec=OPUS&audio_kbps=%2B48", 48),
    ]

    async def go():
        for query, kbps in cases:
            s = await Session.open(a.port, f"token={TOKEN}&codec=h264&{query}")
            info = await s.next_message("audio_info")
            assert (info["codec"], info["kbps"]) == ("opus", kbps), query
            # In a "config": wrong types change nothing, numbers are clamped, other codecs ignored;
            # a new rate restarts the encoder and the viewer is told again.
            now = kbps
            for change, clamped in [({"audio_kbps": "128"}, None), ({"audio_kbps": True}, None),
                                    ({"audio_codec": ["pcm"]}, None), ({"audio_codec": "flac"}, None),
                                    ({"audio_kbps": 1e300}, 256), ({"audio_kbps": -1}, 6)]:
                await s.send(dict({"type": "config"}, **change))
                await s.send({"type": "ping", "t": 1})
                await s.next_message("pong")
                if clamped is not None and clamped != now:
                    info = await s.next_message("audio_info")
                    assert (info["codec"], info["kbps"]) == ("opus", clamped), change
                    now = clamped
            told = [m["kbps"] for m in s.messages if m.get("type") == "audio_info"]
            assert all(x != y for x, y in zip(told, told[1:])), told  # once per change, not per retry
            await s.ws.close()

        # A viewer that asks for nothing, or for an unknown codec, hears nothing of codecs.
        for query in ("", "&audio_codec=vorbis&audio_kbps=64"):
            s = await Session.open(a.port, f"token={TOKEN}&codec=h264{query}")
            await s.next_message("hello")
            await s.send({"type": "ping", "t": 1})
            await s.next_message("pong")
            assert not [m for m in s.messages if m.get("type") == "audio_info"], query
            await s.ws.close()

    run(go())
    assert a.proc.poll() is None
