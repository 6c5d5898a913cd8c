"""The portal stream helper: one monitor of a Wayland desktop through the desktop portal.

Opens a combined RemoteDesktop + ScreenCast portal session (one consent prompt for picture and
input), keeps the user's consent in a restore token file, encodes the PipeWire stream to H.264
on standard output with the encoder ladder, and injects the input lines read on standard input
through the same session. Lines for the encoder ("key", "rate <kbps> <fps>") come on standard
input too: the running encoder is started again on the same node (encoder_ladder.Commands).

Arguments: width height fps kbps token_file 1|0 (4:4:4). Exit: 0 an encoder ended cleanly or a
signal; 2 no PyGObject; 3 no portal session; 4 no gst-launch-1.0; 5 no encoder succeeded.
"""
import math
import os
import re
import shutil
import signal
import stat
import sys
import threading

import encoder_ladder
import gio_bus

TAG = "[WaylandPortal]"
DEST = "org.freedesktop.portal.Desktop"
OBJ = "/org/freedesktop/portal/desktop"
RD = "org.freedesktop.portal.RemoteDesktop"
SC = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"

CALL_TIMEOUT_MS = 15000
REQUEST_TIMEOUT_S = 15
START_TIMEOUT_S = 90
INPUT_CALL_TIMEOUT_MS = 1000

DEFAULTS = (1920, 1080, 60, 8000)
TOKEN_FOLDER = ".quelvor_standalone"
TOKEN_NAME = "wayland_portal_token.txt"
# A portal restore token is a UUID; anything much longer is not one.
MAX_TOKEN_BYTES = 4096
TOKEN_RE = re.compile(r"[\x21-\x7e]{1,1024}")
# One input line of the agent's grammar is a few dozen bytes.
MAX_INPUT_LINE = 256


def log(line):
    encoder_ladder.write_line(line)


# ---------------------------------------------------------------------------------------------
# Arguments and sizes


def default_token_path():
    return os.path.join(os.path.expanduser("~"), TOKEN_FOLDER, TOKEN_NAME)


def parse_args(argv):
    """(width, height, fps, kbps, token_path, chroma444); missing arguments take the defaults
    of a run by hand."""
    values = list(DEFAULTS)
    for i in range(4):
        if i < len(argv):
            try:
                values[i] = int(argv[i])
            except ValueError:
                pass
    token_path = argv[4] if len(argv) > 4 and argv[4] else default_token_path()
    chroma444 = len(argv) > 5 and argv[5] == "1"
    return values[0], values[1], values[2], values[3], token_path, chroma444


def even(n):
    return int(n) & ~1


def encoded_size(stream_w, stream_h, req_w, req_h):
    """The picture the encoder makes: the stream fitted into the requested box turned to the
    stream's orientation, never enlarged, at least 320 x 240, even."""
    w = even(max(320, min(stream_w, req_w)))
    h = even(max(240, min(stream_h, req_h)))
    if stream_w > 0 and stream_h > 0:
        long_side, short_side = max(req_w, req_h), min(req_w, req_h)
        if stream_w >= stream_h:
            scale = min(long_side / stream_w, short_side / stream_h, 1)
        else:
            scale = min(short_side / stream_w, long_side / stream_h, 1)
        w = even(max(320, round(stream_w * scale)))
        h = even(max(240, round(stream_h * scale)))
    return w, h


# ---------------------------------------------------------------------------------------------
# The restore token file. The token skips the user's consent, so: the file is 0600 from its
# creation, replaced atomically, reached without following a link at the folder or the file,
# read only when it is a small regular file, and its content is never printed.


class TokenFile:
    def __init__(self, path):
        self.path = path
        folder, self.name = os.path.split(path)
        # The home (or the working directory) is taken as given; below it nothing is followed.
        self.base, self.folder = os.path.split(folder) if folder else ("", "")
        self.base = self.base or "."
        if not self.folder and folder:  # "/x.txt": a file straight in the root folder
            self.base, self.folder = folder, ""

    def _open_base(self):
        return os.open(self.base, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)

    def _open_folder(self, create):
        """The token's folder as a descriptor, or None. With `create`, a missing folder is made
        (0755 like the agent's other per-user files; an existing one keeps its mode) and, for a
        root helper, handed to the owner of the home."""
        base = self._open_base()
        try:
            if not self.folder:
                return os.dup(base)
            flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
            try:
                return os.open(self.folder, flags, dir_fd=base)
            except FileNotFoundError:
                if not create:
                    return None
            try:
                os.mkdir(self.folder, 0o700, dir_fd=base)
                made = True
            except FileExistsError:
                made = False
            fd = os.open(self.folder, flags, dir_fd=base)
            if made:
                st = os.fstat(fd)
                if st.st_uid != os.geteuid():
                    os.close(fd)
                    return None
                if os.geteuid() == 0:
                    home = os.fstat(base)
                    os.fchown(fd, home.st_uid, home.st_gid)
                os.fchmod(fd, 0o755)
            return fd
        finally:
            os.close(base)

    def read(self):
        """The saved token, or "" (missing, a link, not a regular file, too long, not text)."""
        try:
            folder = self._open_folder(create=False)
        except OSError:
            return ""
        if folder is None:
            return ""
        try:
            fd = os.open(self.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         dir_fd=folder)
        except OSError:
            return ""
        finally:
            os.close(folder)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return ""
            data = os.read(fd, MAX_TOKEN_BYTES + 1)
        except OSError:
            return ""
        finally:
            os.close(fd)
        if len(data) > MAX_TOKEN_BYTES:
            return ""
        try:
            token = data.decode("ascii").strip()
        except UnicodeDecodeError:
            return ""
        return token if TOKEN_RE.fullmatch(token) else ""

    def write(self, token):
        """Replaces the file with `token`; False on any failure (the old file is left)."""
        if not TOKEN_RE.fullmatch(token):
            return False
        try:
            folder = self._open_folder(create=True)
        except OSError:
            return False
        if folder is None:
            return False
        tmp = None
        try:
            try:
                st = os.stat(self.name, dir_fd=folder, follow_symlinks=False)
                if not stat.S_ISREG(st.st_mode):
                    return False  # a link or anything else there is left alone
            except FileNotFoundError:
                pass
            for attempt in range(8):
                name = f".{self.name}.{os.urandom(8).hex()}.tmp"
                try:
                    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                                 | os.O_CLOEXEC, 0o600, dir_fd=folder)
                except FileExistsError:
                    continue
                tmp = name
                break
            if tmp is None:
                return False
            try:
                os.fchmod(fd, 0o600)
                if os.geteuid() == 0:
                    owner = os.fstat(folder)
                    os.fchown(fd, owner.st_uid, owner.st_gid)
                data = (token + "\n").encode("ascii")
                while data:
                    data = data[os.write(fd, data):]
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(tmp, self.name, src_dir_fd=folder, dst_dir_fd=folder)
            tmp = None
            return True
        except OSError:
            return False
        finally:
            if tmp is not None:
                try:
                    os.unlink(tmp, dir_fd=folder)
                except OSError:
                    pass
            os.close(folder)

    def delete(self):
        try:
            folder = self._open_folder(create=False)
        except OSError:
            return
        if folder is None:
            return
        try:
            os.unlink(self.name, dir_fd=folder)  # a link is removed, never what it names
        except OSError:
            pass
        finally:
            os.close(folder)


# ---------------------------------------------------------------------------------------------
# Input lines -> RemoteDesktop calls

NUMBER_RE = re.compile(r"-?[0-9]{1,18}(\.[0-9]{1,18})?")
INTEGER_RE = re.compile(r"-?[0-9]{1,18}")


def _number(field):
    if not NUMBER_RE.fullmatch(field):
        raise ValueError(field)
    value = float(field)
    if not math.isfinite(value):
        raise ValueError(field)
    return value


def _integer(field):
    if not INTEGER_RE.fullmatch(field):
        raise ValueError(field)
    return int(field)


def _clamp01(v):
    return min(1.0, max(0.0, v))


# First field -> (fields needed, method, signature after (oa{sv}), arguments from the fields
# and the stream (node, width, height)).
DISPATCH = {
    "M": (3, "NotifyPointerMotionAbsolute", "udd",
          lambda f, s: (s[0], _clamp01(_number(f[1])) * s[1], _clamp01(_number(f[2])) * s[2])),
    "R": (3, "NotifyPointerMotion", "dd", lambda f, s: (_number(f[1]), _number(f[2]))),
    "B": (3, "NotifyPointerButton", "iu", lambda f, s: (_integer(f[1]), _integer(f[2]))),
    "W": (2, "NotifyPointerAxisDiscrete", "ui", lambda f, s: (0, _integer(f[1]))),
    "K": (3, "NotifyKeyboardKeysym", "iu", lambda f, s: (_integer(f[1]), _integer(f[2]))),
}


def input_call(line, stream):
    """(method, signature, arguments) for one input line, or None when it is to be dropped."""
    fields = line.strip().split(" ", 3)
    entry = DISPATCH.get(fields[0])
    if entry is None or len(fields) < entry[0]:
        return None
    need, method, signature, build = entry
    try:
        return method, signature, build(fields, stream)
    except (ValueError, OverflowError):
        return None


def is_command_line(raw):
    """Whether a line is meant for the encoder (its first word is a lowercase word, which no
    input event is): a command, or a bad one that the commands ignore and report."""
    return re.match(rb"[a-z]", raw) is not None


class InputThread(threading.Thread):
    """Reads input lines and calls the portal, one bounded call per line. Without input devices
    the lines are read and dropped: a helper that stopped reading would leave the agent's
    channel with a full pipe."""

    def __init__(self, bus, session, stream, granted, stdin, glib=None, commands=None):
        super().__init__(name="portal-input", daemon=True)
        self.bus, self.session, self.stream = bus, session, stream
        self.granted, self.stdin, self.glib = granted, stdin, glib
        self.commands = commands

    def run(self):
        try:
            encoder_ladder.read_lines(self.stdin, self.handle, MAX_INPUT_LINE)
            # The agent is gone or done with this stream: end it as a stop would.
            os.kill(os.getpid(), signal.SIGTERM)
        except Exception:  # nothing the input does may end the stream
            return

    def handle(self, raw):
        """One whole line (an overlong one never gets here, nor its rest)."""
        if is_command_line(raw):
            if self.commands is not None:
                self.commands.line(raw)
            return
        if not self.granted:
            return
        try:
            line = raw.decode("ascii").strip()
        except UnicodeDecodeError:
            return
        if line:
            self.dispatch(line)

    def dispatch(self, line):
        call = input_call(line, self.stream)
        if call is None:
            return
        method, signature, args = call
        GLib, Gio = self.glib
        try:
            params = GLib.Variant(f"(oa{{sv}}{signature})", (self.session, {}) + tuple(args))
            self.bus.call_sync(DEST, OBJ, RD, method, params, None, Gio.DBusCallFlags.NONE,
                               INPUT_CALL_TIMEOUT_MS, None)
        except Exception:
            pass


# ---------------------------------------------------------------------------------------------
# The portal session


class PortalSession:
    def __init__(self):
        self.handle = ""
        self.remote_desktop = False
        self.has_input = False
        self.node = 0
        self.stream_size = (0, 0)
        self.fd = None
        self.restore_token = ""


class Portal:
    def __init__(self, bus, Gio, GLib):
        self.bus, self.Gio, self.GLib = bus, Gio, GLib
        self.sender = bus.get_unique_name().lstrip(":").replace(".", "_")
        self.pid = os.getpid()
        self.count = 0

    def s(self, v):
        return self.GLib.Variant("s", v)

    def u(self, v):
        return self.GLib.Variant("u", v)

    def request(self, iface, method, args, options, timeout_s=REQUEST_TIMEOUT_S):
        """Calls a portal method that answers through a Request; (code, results), code -1
        when no Response came in time. A failing call raises."""
        GLib, Gio = self.GLib, self.Gio
        self.count += 1
        token = f"quelvor_{self.pid}_{self.count}"
        path = f"{OBJ}/request/{self.sender}/{token}"
        options = dict(options, handle_token=self.s(token))
        answers = []
        loop = GLib.MainLoop()

        def on_response(_conn, _sender, _path, _iface, _signal, params):
            answers.append(params.unpack())
            loop.quit()

        sid = self.bus.signal_subscribe(DEST, REQUEST, "Response", path, None,
                                        Gio.DBusSignalFlags.NO_MATCH_RULE, on_response)
        try:
            signature = "(" + "".join(t for t, _ in args) + "a{sv})"
            params = GLib.Variant(signature, tuple(v for _, v in args) + (options,))
            self.bus.call_sync(DEST, OBJ, iface, method, params, GLib.VariantType("(o)"),
                               Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
            if not answers:
                expired = []

                def expire():
                    expired.append(True)
                    loop.quit()
                    return False

                timer = GLib.timeout_add(int(timeout_s * 1000), expire)
                loop.run()
                if not expired:
                    GLib.source_remove(timer)
        finally:
            self.bus.signal_unsubscribe(sid)
        if not answers:
            return -1, {}
        return answers[0][0], answers[0][1]

    def open(self, req_w, req_h, saved_token, keep_token=None):
        """A started portal session, or None. `keep_token` gets the restore token as soon as
        Start gives one, before the steps that may still fail."""
        sess = PortalSession()
        try:
            code, results = self.request(RD, "CreateSession", [], {
                "session_handle_token": self.s(f"quelvor_sess_{self.pid}_{self.count}")})
            if code == 0 and results.get("session_handle"):
                sess.remote_desktop = True
        except Exception:
            code, results = -1, {}
        if not sess.remote_desktop:
            try:
                code, results = self.request(SC, "CreateSession", [], {
                    "session_handle_token": self.s(f"quelvor_sc_{self.pid}_{self.count}")})
            except Exception:
                return None
            if code != 0 or not results.get("session_handle"):
                return None
        sess.handle = str(results["session_handle"])
        handle = ("o", sess.handle)

        if sess.remote_desktop:
            options = {"types": self.u(3), "persist_mode": self.u(2)}
            if saved_token:
                options["restore_token"] = self.s(saved_token)
            try:
                code, _ = self.request(RD, "SelectDevices", [handle], options)
                sess.has_input = code == 0
            except Exception as exc_dev:
                log(f"{TAG} SelectDevices(persist) fallback: {exc_dev}")
                try:
                    code, _ = self.request(RD, "SelectDevices", [handle], {"types": self.u(3)})
                    sess.has_input = code == 0
                except Exception:
                    sess.has_input = False

        options = {"types": self.u(1), "multiple": self.GLib.Variant("b", False),
                   "cursor_mode": self.u(2)}
        if not sess.remote_desktop:
            options["persist_mode"] = self.u(2)
            if saved_token:
                options["restore_token"] = self.s(saved_token)
        try:
            code, _ = self.request(SC, "SelectSources", [handle], options)
        except Exception as exc_sc:
            log(f"{TAG} SelectSources error: {exc_sc}")
            return None
        if code != 0:
            return None

        try:
            code, results = self.request(RD if sess.remote_desktop else SC, "Start",
                                         [handle, ("s", "")], {}, timeout_s=START_TIMEOUT_S)
        except Exception as exc_st:
            log(f"{TAG} Start error: {exc_st}")
            return None
        if code != 0:
            return None
        sess.restore_token = results.get("restore_token") or ""
        if sess.restore_token and keep_token is not None:
            # The user has consented: a failure past this point must not ask them again.
            keep_token(sess.restore_token)  # a failed write only means asking next time
        streams = results.get("streams") or []
        if not streams:
            return None
        first = streams[0]
        sess.node = int(first[0])
        sess.stream_size = (req_w, req_h)
        if len(first) > 1 and isinstance(first[1], dict) and "size" in first[1]:
            sw, sh = first[1]["size"]
            sess.stream_size = (sw if sw > 0 else req_w, sh if sh > 0 else req_h)

        reply, fds = self.bus.call_with_unix_fd_list_sync(
            DEST, OBJ, SC, "OpenPipeWireRemote", self.GLib.Variant("(oa{sv})", (sess.handle, {})),
            self.GLib.VariantType("(h)"), self.Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None, None)
        sess.fd = fds.get(reply.unpack()[0])
        os.set_inheritable(sess.fd, True)
        return sess


def open_with_token(portal, token_file, req_w, req_h):
    """Opens the session with the saved token; when that fails and a token was saved, the file
    is deleted (the token is stale or revoked) and one more opening asks the user again. A token
    that Start gave is written at once; when a later step fails, the one more opening uses it."""
    saved = token_file.read()
    given = []

    def keep(token):
        given.append(token)
        token_file.write(token)

    sess = _open_quietly(portal, req_w, req_h, saved, keep)
    if sess is None and given:
        sess = _open_quietly(portal, req_w, req_h, given[-1], keep)
    elif sess is None and saved:
        token_file.delete()
        sess = _open_quietly(portal, req_w, req_h, "", keep)
    return sess


def _open_quietly(portal, req_w, req_h, saved, keep):
    try:
        return portal.open(req_w, req_h, saved, keep)
    except Exception:
        return None


def main(argv):
    encoder_ladder.default_signal_actions()
    try:
        Gio, GLib = gio_bus.load()
    except Exception as exc:
        log(f"{TAG} PyGObject unavailable: {exc}")
        return 2
    req_w, req_h, fps, kbps, token_path, chroma444 = parse_args(argv)

    sess = None
    try:
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        sess = open_with_token(Portal(bus, Gio, GLib), TokenFile(token_path), req_w, req_h)
    except Exception:
        sess = None
    if sess is None:
        log(f"{TAG} ScreenCast/RemoteDesktop portal session cancelled or unavailable.")
        return 3
    stream_w, stream_h = sess.stream_size
    log(f"{TAG} Active node={sess.node} size={stream_w}x{stream_h} rd_input={sess.has_input}")

    stdin = getattr(sys.stdin, "buffer", None)
    commands = encoder_ladder.Commands(encoder_ladder.PORTAL)
    if stdin is not None:
        InputThread(bus, sess.handle, (sess.node, stream_w, stream_h), sess.has_input, stdin,
                    (GLib, Gio), commands).start()

    gst_launch = shutil.which("gst-launch-1.0") or ""
    gst_inspect = shutil.which("gst-inspect-1.0") or ""
    ffmpeg = shutil.which("ffmpeg") or ""
    if not gst_launch:
        log(f"{TAG} gst-launch-1.0 not installed.")
        return 4
    eff_w, eff_h = encoded_size(stream_w, stream_h, req_w, req_h)
    log(f"{TAG} Encoded={eff_w}x{eff_h} fps={fps} bitrate={kbps}kbps")
    settings = encoder_ladder.Settings(sess.node, eff_w, eff_h, fps, kbps, chroma444, fd=sess.fd,
                                       stream_size=(stream_w, stream_h), gst_launch=gst_launch,
                                       gst_inspect=gst_inspect, ffmpeg=ffmpeg)
    encoder_ladder.run_ladder(encoder_ladder.PORTAL, settings, commands=commands)
    return encoder_ladder.EXIT_NO_ENCODER  # not reached: the ladder ends the helper


if __name__ == "__main__":
    code = main(sys.argv[1:])
    try:
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    # The input thread may sit in a blocking read: end without waiting for it.
    os._exit(code)
