"""The agent's WebSocket against an independent client (python3-websockets)."""
import asyncio

import pytest
import websockets

from test_peer import start_test_agent


@pytest.fixture
def echo_port(agent_env):
    a = start_test_agent(agent_env)
    yield a.port
    a.proc.kill()
    a.proc.communicate()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def test_echo_text_and_binary_of_every_length_form(echo_port):
    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{echo_port}/test/ws-echo", max_size=16 << 20,
                                      compression=None) as ws:
            for n in (0, 1, 125, 126, 65535, 65536, 1 << 20, 8 << 20):
                data = bytes((i * 7) & 0xFF for i in range(n))
                await ws.send(data)
                assert await ws.recv() == data, n
            await ws.send("héllo <&>")
            assert await ws.recv() == "héllo <&>"
            pong = await ws.ping(b"abc")
            await asyncio.wait_for(pong, 5)
            await ws.close()
            assert ws.close_code == 1005  # the agent answers close without a status code
    run(go())


def test_many_clients_at_once(echo_port):
    async def client(k):
        async with websockets.connect(f"ws://127.0.0.1:{echo_port}/test/ws-echo", compression=None) as ws:
            for i in range(20):
                msg = f"{k}:{i}" * 100
                await ws.send(msg)
                assert await ws.recv() == msg

    async def go():
        await asyncio.gather(*(client(k) for k in range(10)))
    run(go())


def test_oversized_message_ends_the_connection(echo_port):
    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{echo_port}/test/ws-echo", max_size=None,
                                      compression=None) as ws:
            with pytest.raises(websockets.ConnectionClosed):  # during the send or after it
                await ws.send(b"x" * ((8 << 20) + 1))
                await ws.recv()
    run(go())
