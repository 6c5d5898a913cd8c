"""KVM receiver: injects a peer's pointer and keyboard through a Mutter RemoteDesktop session
(no portal dialog), with libei's absolute pointer where the library is installed, and owns the
GNOME clipboard for the agent.

Input, one line per event on standard input:
  A x y | R dx dy | B code 0/1 | W n | C evdev 0/1 | K keysym 0/1 | H x.x y.y | X base64
Output: exactly one line at start, READY_ABS or READY_REL, with _CLIP when the clipboard is ours.

Files in /tmp are shared with every user: they are opened without following links, only files
owned by this user are read, and the cache is replaced by renaming a fresh 0600 file over it.
"""
import base64
import ctypes
import ctypes.util
import os
import select
import stat
import sys
import threading
import time

import gio_bus

Gio, GLib = gio_bus.load()

RD_NAME = "org.gnome.Mutter.RemoteDesktop"
RD_PATH = "/org/gnome/Mutter/RemoteDesktop"
SESSION_IFACE = RD_NAME + ".Session"
LIMIT = 131072
QUEUE_LIMIT = 256
TEXT_TYPES = ("text/plain;charset=utf-8", "UTF8_STRING", "text/plain")
OFFER_TYPES = ["text/plain;charset=utf-8", "text/plain", "UTF8_STRING"]

# libei (where installed): event kinds and device capabilities.
EI_EVENT_SEAT_ADDED = 3
EI_EVENT_DEVICE_RESUMED = 8
EI_CAP_POINTER, EI_CAP_ABSOLUTE, EI_CAP_KEYBOARD, EI_CAP_SCROLL, EI_CAP_BUTTON = 1, 2, 4, 16, 32


def tmp_dir(argv):
    # Tests give a folder of their own; the agent never does.
    if len(argv) >= 3 and argv[1] == "--tmp-dir":
        return argv[2]
    return "/tmp"


TMP = tmp_dir(sys.argv)
CACHE_PATH = os.path.join(TMP, "quelvor_kvm_clip_in_%d" % os.getuid())
OUTBOX_PATH = os.path.join(TMP, "quelvor_kvm_clip_out_%d" % os.getuid())


# ---- files in /tmp ----

def write_cache(data):
    """Replaces the cache file whole; errors are ignored."""
    tmp = "%s.tmp.%d.%d" % (CACHE_PATH, os.getpid(), threading.get_ident())
    try:
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            os.unlink(tmp)  # a leftover of ours, or a planted name: never written through
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            os.fchmod(fd, 0o600)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        os.replace(tmp, CACHE_PATH)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass


def read_own_file(path, limit):
    """(mtime_ns, first `limit` bytes) of a regular file of this user, else None."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.getuid():
            return None
        out = b""
        while len(out) < limit:
            chunk = os.read(fd, limit - len(out))
            if not chunk:
                break
            out += chunk
        return st.st_mtime_ns, out
    except OSError:
        return None
    finally:
        os.close(fd)


# ---- D-Bus ----

class Session:
    def __init__(self, bus, path):
        self.bus = bus
        self.path = path

    def call(self, method, args=None, reply=None, timeout=3000):
        return gio_bus.call(self.bus, RD_NAME, self.path, SESSION_IFACE, method, args, reply,
                            timeout)

    def call_fd(self, method, args, timeout=2000):
        """A method that answers with one file descriptor."""
        result, fds = self.bus.call_with_unix_fd_list_sync(
            RD_NAME, self.path, SESSION_IFACE, method, args, GLib.VariantType("(h)"),
            Gio.DBusCallFlags.NONE, timeout, None, None)
        return fds.get(result.unpack()[0])

    def notify(self, method, args):
        """One-way: no answer is awaited."""
        msg = Gio.DBusMessage.new_method_call(RD_NAME, self.path, SESSION_IFACE, method)
        msg.set_body(args)
        msg.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        self.bus.send_message(msg, Gio.DBusSendMessageFlags.NONE)


# ---- clipboard ----

class Clipboard:
    def __init__(self, session):
        self.s = session
        self.lock = threading.Lock()
        self.offer = b""
        self.outbox_mtime = None
        self.loop = None
        self.thread = None

    def enable(self):
        try:
            self.s.call("EnableClipboard", GLib.Variant("(a{sv})", ({},)), timeout=2000)
        except GLib.Error:
            return False
        bus = self.s.bus
        bus.signal_subscribe(RD_NAME, SESSION_IFACE, "SelectionOwnerChanged", self.s.path, None,
                             Gio.DBusSignalFlags.NONE, self.on_owner_changed)
        bus.signal_subscribe(RD_NAME, SESSION_IFACE, "SelectionTransfer", self.s.path, None,
                             Gio.DBusSignalFlags.NONE, self.on_transfer)
        # The outbox's present state is not news: only later changes are offered.
        seen = read_own_file(OUTBOX_PATH, 0)
        self.outbox_mtime = seen[0] if seen else None
        GLib.timeout_add(200, self.poll_outbox)
        self.loop = GLib.MainLoop()
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        return True

    def stop(self):
        if self.loop:
            self.loop.quit()
            self.thread.join(2)

    def set_offer(self, data):
        data = data[:LIMIT]
        with self.lock:
            self.offer = data
        write_cache(data)
        try:
            self.s.notify("SetSelection", GLib.Variant("(a{sv})", (
                {"mime-types": GLib.Variant("as", OFFER_TYPES)},)))
        except GLib.Error:
            pass

    def on_transfer(self, _bus, _sender, _path, _iface, _signal, params):
        _mime, serial = params.unpack()
        threading.Thread(target=self.transfer, args=(serial,), daemon=True).start()

    def transfer(self, serial):
        ok = False
        try:
            fd = self.s.call_fd("SelectionWrite", GLib.Variant("(u)", (serial,)))
            with self.lock:
                data = self.offer
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                ok = True
            finally:
                os.close(fd)
        except (GLib.Error, OSError):
            pass
        try:
            self.s.call("SelectionWriteDone", GLib.Variant("(ub)", (serial, ok)), timeout=2000)
        except GLib.Error:
            pass

    def on_owner_changed(self, _bus, _sender, _path, _iface, _signal, params):
        (options,) = params.unpack()
        if options.get("session-is-owner"):
            return  # our own offer: nothing to read back
        types = options.get("mime-types") or []
        if isinstance(types, tuple):  # Mutter sends them as a structure "(as)"
            types = types[0] if types else []
        mime = next((t for t in TEXT_TYPES if t in types), None)
        if mime:
            threading.Thread(target=self.read_selection, args=(mime,), daemon=True).start()

    def read_selection(self, mime):
        try:
            fd = self.s.call_fd("SelectionRead", GLib.Variant("(s)", (mime,)))
        except GLib.Error:
            return
        data = b""
        try:
            os.set_blocking(fd, False)
            deadline = time.monotonic() + 1.0
            while len(data) < LIMIT:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                ready, _, _ = select.select([fd], [], [], max(left, 0.02))
                if not ready:
                    continue
                try:
                    chunk = os.read(fd, min(16384, LIMIT - len(data)))
                except BlockingIOError:
                    continue
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        finally:
            os.close(fd)
        write_cache(data)

    def poll_outbox(self):
        got = read_own_file(OUTBOX_PATH, LIMIT)
        if got and got[0] != self.outbox_mtime and (self.outbox_mtime is None or got[0] > self.outbox_mtime):
            self.outbox_mtime = got[0]
            if got[1]:
                self.set_offer(got[1])
        return True


# ---- libei ----

class AbsolutePointer:
    """An emulated absolute pointer through Mutter's EIS socket, where libei is installed."""

    def __init__(self, lib, ctx, device):
        self.lib = lib
        self.ctx = ctx
        self.device = device

    @staticmethod
    def library():
        name = ctypes.util.find_library("ei")
        if not name:
            return None
        lib = ctypes.CDLL(name)
        P, U32, I32, D, B, U64 = ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32, ctypes.c_double, ctypes.c_bool, ctypes.c_uint64
        for fn, res, args in (
                ("ei_new_sender", P, [P]), ("ei_setup_backend_fd", ctypes.c_int, [P, ctypes.c_int]),
                ("ei_get_fd", ctypes.c_int, [P]), ("ei_dispatch", None, [P]), ("ei_get_event", P, [P]),
                ("ei_event_get_type", ctypes.c_int, [P]), ("ei_event_get_seat", P, [P]),
                ("ei_event_get_device", P, [P]), ("ei_event_unref", P, [P]),
                ("ei_device_has_capability", B, [P, ctypes.c_int]), ("ei_device_ref", P, [P]),
                ("ei_device_start_emulating", None, [P, U32]), ("ei_now", U64, [P]),
                ("ei_device_pointer_motion_absolute", None, [P, D, D]),
                ("ei_device_button_button", None, [P, U32, B]),
                ("ei_device_scroll_discrete", None, [P, I32, I32]),
                ("ei_device_frame", None, [P, U64])):
            f = getattr(lib, fn)
            f.restype = res
            f.argtypes = args
        lib.ei_seat_bind_capabilities.restype = None
        return lib

    @classmethod
    def connect(cls, lib, fd):
        ctx = lib.ei_new_sender(None)
        if not ctx or lib.ei_setup_backend_fd(ctx, fd) != 0:
            raise OSError("libei set-up failed")
        efd = lib.ei_get_fd(ctx)
        device = None
        deadline = time.monotonic() + 0.8
        while device is None and time.monotonic() < deadline:
            select.select([efd], [], [], min(0.05, max(0.0, deadline - time.monotonic())))
            lib.ei_dispatch(ctx)
            while True:
                ev = lib.ei_get_event(ctx)
                if not ev:
                    break
                kind = lib.ei_event_get_type(ev)
                if kind == EI_EVENT_SEAT_ADDED:
                    seat = ctypes.c_void_p(lib.ei_event_get_seat(ev))
                    lib.ei_seat_bind_capabilities(seat, *[ctypes.c_int(c) for c in (
                        EI_CAP_POINTER, EI_CAP_ABSOLUTE, EI_CAP_KEYBOARD, EI_CAP_SCROLL, EI_CAP_BUTTON)],
                        ctypes.c_void_p(None))
                elif kind == EI_EVENT_DEVICE_RESUMED and device is None:
                    dev = lib.ei_event_get_device(ev)
                    if dev and lib.ei_device_has_capability(dev, EI_CAP_ABSOLUTE):
                        device = lib.ei_device_ref(dev)
                lib.ei_event_unref(ev)
        if device is None:
            return None
        lib.ei_device_start_emulating(device, 1)
        return cls(lib, ctx, device)

    def drain(self):
        self.lib.ei_dispatch(self.ctx)
        while True:
            ev = self.lib.ei_get_event(self.ctx)
            if not ev:
                return
            self.lib.ei_event_unref(ev)

    def frame(self):
        self.lib.ei_device_frame(self.device, self.lib.ei_now(self.ctx))

    def move(self, x, y):
        self.lib.ei_device_pointer_motion_absolute(self.device, x, y)
        self.frame()

    def button(self, code, pressed):
        self.lib.ei_device_button_button(self.device, code, pressed)
        self.frame()

    def scroll(self, n):
        self.lib.ei_device_scroll_discrete(self.device, 0, n * 120)
        self.frame()


def start_input(session):
    """Starts the session; returns the absolute pointer when libei gives one."""
    try:
        lib = AbsolutePointer.library()
        if lib is None:
            session.call("Start", timeout=3000)
            return None
        fd = session.call_fd("ConnectToEIS", GLib.Variant("(a{sv})", ({},)), timeout=3000)
        session.call("Start", timeout=3000)
        return AbsolutePointer.connect(lib, fd)
    except Exception:  # noqa: BLE001 - any failure here leaves the relative pointer
        try:
            session.call("Start", timeout=3000)
        except GLib.Error:
            pass
        return None


WARM_UP_SETTLE = 0.15  # seconds for the focus change the new keyboard brings to reach clients


def warm_up(session):
    """Mutter drops the first key event of a new RemoteDesktop session: a harmless press and
    release of Shift goes first, so that the peer's first keystroke is not the one lost. A call
    with an answer then makes sure Mutter has taken both (messages on one connection are handled
    in order), and a short pause lets the keyboard focus it moves settle in the client."""
    for pressed in (True, False):
        try:
            session.notify("NotifyKeyboardKeycode", GLib.Variant("(ub)", (42, pressed)))
        except GLib.Error:
            pass
    try:
        gio_bus.call(session.bus, RD_NAME, session.path, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", (SESSION_IFACE, "SessionId")), None, 1000)
    except GLib.Error:
        pass
    time.sleep(WARM_UP_SETTLE)


# ---- input ----

class Input:
    """The reader thread's queue, with motion folded: absolute positions replace each other and
    relative motion adds up until another event comes."""

    def __init__(self):
        self.cv = threading.Condition()
        self.queue = []
        self.abs = None
        self.rel = [0, 0]
        self.stopped = False
        self.seq = 0  # counts lines taken, so a split motion sees new ones

    def _push(self, item):
        self.queue.append(item)
        if len(self.queue) > QUEUE_LIMIT:
            del self.queue[:len(self.queue) - QUEUE_LIMIT]

    def _flush_motion(self):
        if self.abs is not None:
            self._push(self.abs)
            self.abs = None
        if self.rel != [0, 0]:
            self._push(["R", str(self.rel[0]), str(self.rel[1])])
            self.rel = [0, 0]

    def put(self, words):
        with self.cv:
            self.seq += 1
            if words[0] == "A":
                self.abs = words
            elif words[0] == "R" and len(words) == 3:
                try:
                    self.rel[0] += int(words[1])
                    self.rel[1] += int(words[2])
                except ValueError:
                    pass
            else:
                self._flush_motion()
                self._push(words)
            self.cv.notify()

    def read(self, stream):
        for raw in stream:
            line = raw.decode("ascii", "replace").rstrip("\n")
            if line:
                self.put(line.split(" ", 3))
        with self.cv:
            self.stopped = True
            self.cv.notify()

    def take(self, timeout):
        with self.cv:
            if not self.queue and self.abs is None and self.rel == [0, 0] and not self.stopped:
                self.cv.wait(timeout)
            self._flush_motion()
            batch, self.queue = self.queue, []
            return batch, self.stopped

    def changed_since(self, seq):
        with self.cv:
            return self.seq != seq or self.stopped


def relative(session, dx, dy):
    session.notify("NotifyPointerMotionRelative", GLib.Variant("(dd)", (float(dx), float(dy))))


def split_motion(session, inp, dx, dy):
    """A large jump at the end of a batch goes in two to four steps 2.5 ms apart, so that the
    pointer travels rather than teleports; new input sends what is left at once."""
    larger = max(abs(dx), abs(dy))
    n = min(4, max(2, larger // 10))
    sent_x = sent_y = 0
    with inp.cv:
        seq = inp.seq
    for i in range(1, n + 1):
        if i > 1:
            time.sleep(0.0025)
            if inp.changed_since(seq):
                break
        x, y = dx * i // n, dy * i // n
        relative(session, x - sent_x, y - sent_y)
        sent_x, sent_y = x, y
    if (sent_x, sent_y) != (dx, dy):
        relative(session, dx - sent_x, dy - sent_y)


def dispatch(session, pointer, clipboard, inp, batch):
    for index, w in enumerate(batch):
        try:
            kind = w[0]
            if kind in ("A", "H"):
                if pointer:
                    pointer.move(float(w[1]), float(w[2]))
            elif kind == "R":
                dx, dy = int(w[1]), int(w[2])
                if index == len(batch) - 1 and max(abs(dx), abs(dy)) > 14:
                    split_motion(session, inp, dx, dy)
                else:
                    relative(session, dx, dy)
            elif kind == "B":
                code, pressed = int(w[1]), w[2] == "1"
                if pointer:
                    pointer.button(code, pressed)
                else:
                    session.notify("NotifyPointerButton", GLib.Variant("(ib)", (code, pressed)))
            elif kind == "W":
                n = int(w[1])
                if pointer:
                    pointer.scroll(n)
                else:
                    session.notify("NotifyPointerAxisDiscrete", GLib.Variant("(ui)", (0, n)))
            elif kind == "C":
                session.notify("NotifyKeyboardKeycode", GLib.Variant("(ub)", (int(w[1]), w[2] == "1")))
            elif kind == "K":
                session.notify("NotifyKeyboardKeysym", GLib.Variant("(ub)", (int(w[1]), w[2] == "1")))
            elif kind == "X":
                if clipboard:
                    clipboard.set_offer(base64.b64decode(w[1], validate=True))
        except (IndexError, ValueError, OverflowError, GLib.Error, OSError, base64.binascii.Error):
            continue  # a malformed line or a failed call is skipped


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    path = gio_bus.call(bus, RD_NAME, RD_PATH, RD_NAME, "CreateSession", None, "(o)",
                        3000).unpack()[0]
    session = Session(bus, path)
    clipboard = Clipboard(session)
    if not clipboard.enable():
        clipboard = None
    pointer = start_input(session)
    warm_up(session)
    sys.stdout.write(("READY_ABS" if pointer else "READY_REL") + ("_CLIP" if clipboard else "") + "\n")
    sys.stdout.flush()

    inp = Input()
    threading.Thread(target=inp.read, args=(sys.stdin.buffer,), daemon=True).start()
    while True:
        batch, stopped = inp.take(0.05)
        if batch:
            if pointer:
                try:
                    pointer.drain()
                except OSError:
                    pass
            dispatch(session, pointer, clipboard, inp, batch)
        elif stopped:
            break
    if clipboard:
        clipboard.stop()
    try:
        session.call("Stop", timeout=1200)
    except GLib.Error:
        pass


if __name__ == "__main__":
    main()
