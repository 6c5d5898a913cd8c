"""Runs the encoder ladder as a helper would, with the machine described by a JSON argument:
{"helper", "settings": {...}, "elements": [...], "paths": [...], "fd_socket": path or null,
"commands": true to read command lines on standard input, "live": true to run GStreamer rungs in
this process where the bindings are installed, as the helpers do}.
Callbacks announce themselves on standard error, so tests see when and whether they ran."""
import json
import os
import socket
import sys

import encoder_ladder as el

cfg = json.loads(sys.argv[1])
settings = dict(cfg["settings"])
if cfg.get("fd_socket"):
    # Stands for the portal's PipeWire remote: a connected socket the children must inherit.
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(cfg["fd_socket"])
    settings["fd"] = sock.fileno()
el.default_signal_actions()
s = el.Settings(**settings)
if "elements" in cfg:
    elements, paths = set(cfg["elements"]), set(cfg.get("paths", ()))
    probes = el.Probes(element_exists=elements.__contains__, path_exists=paths.__contains__)
else:
    probes = el.Probes(s.gst_inspect)


def announce(what):
    return lambda: el.write_line(f"callback {what}")


commands = None
if cfg.get("commands"):
    # The agent's command lines on standard input, as the GNOME helper reads them.
    commands = el.Commands(cfg["helper"])
    el.start_command_reader(sys.stdin.buffer, commands)

el.run_ladder(cfg["helper"], s, probes, commands=commands, on_success=announce("success"),
              on_exhausted=announce("exhausted"), on_signal=announce("signal"),
              gst=el.load_gst() if cfg.get("live") else None)
