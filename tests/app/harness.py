"""Drives the real Lumbrel executable for the application tests.

A private X server (Xvfb), the application as a child process with its own home folder,
the web engine's remote-debugging protocol to look into the page, and X11 client
messages to close the window as a window manager would. Standard library only.
"""

import base64
import ctypes
import ctypes.util
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class VirtualDisplay:
    """An Xvfb server on a free display number."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.name = ":" + pipe.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Lumbrel:
    """One run of an application executable, with its output collected line by line."""

    def __init__(self, executable, display, home, args=(), extra_env=None, stdin=None):
        self.debug_port = free_port()
        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_RUNTIME_DIR": home,
            "QT_QPA_PLATFORM": "xcb",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",  # tests run as root
            "QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % self.debug_port,
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
            "QT_LOGGING_RULES": "lumbrel.*.debug=true",
            "JACK_DEFAULT_SERVER": "lumbrel-app-test-no-server",
            "JACK_NO_START_SERVER": "1",
        })
        env.pop("QT_QPA_PLATFORMTHEME", None)
        if extra_env:
            env.update(extra_env)
        self.lines = []
        self._lock = threading.Lock()
        self.process = subprocess.Popen([executable, *args], env=env, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return "\n".join(self.lines)

    def count(self, text):
        with self._lock:
            return sum(text in line for line in self.lines)

    def wait_for_output(self, text, timeout=60):
        return wait_until(lambda: self.count(text) > 0, timeout)

    def wait(self, timeout=60):
        code = self.process.wait(timeout)
        self._reader.join(5)
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)

    def page(self, timeout=60):
        """The routing page's debugging session, once the page is listed."""
        def find():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json" % self.debug_port, timeout=2) as r:
                    targets = json.load(r)
            except OSError:
                return None
            for target in targets:
                if target.get("type") == "page" and target.get("url") == "qrc:/routing-web-ui.html":
                    return target
            return None
        target = wait_until(find, timeout, 0.25)
        if not target:
            raise AssertionError("the routing page never appeared:\n" + self.output())
        return DevToolsSession(target["webSocketDebuggerUrl"])


class DevToolsSession:
    """A minimal client of the remote-debugging protocol over a WebSocket (RFC 6455)."""

    def __init__(self, url):
        assert url.startswith("ws://")
        host_port, path = url[len("ws://"):].split("/", 1)
        host, port = host_port.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n") % (path, host_port, key)
        self.sock.sendall(request.encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("handshake closed")
            response += chunk
        if b" 101 " not in response.split(b"\r\n", 1)[0]:
            raise ConnectionError(response.decode(errors="replace"))
        self.buffer = response.split(b"\r\n\r\n", 1)[1]
        self.next_id = 1

    def close(self):
        self.sock.close()

    def _recv_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _send_text(self, text):
        payload = text.encode()
        header = bytearray([0x81])
        if len(payload) < 126:
            header.append(0x80 | len(payload))
        elif len(payload) < 65536:
            header.append(0x80 | 126)
            header += struct.pack(">H", len(payload))
        else:
            header.append(0x80 | 127)
            header += struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        header += mask
        self.sock.sendall(bytes(header) + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _recv_message(self):
        message = b""
        while True:
            first, second = self._recv_exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._recv_exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._recv_exact(8))[0]
            payload = self._recv_exact(length)
            opcode = first & 0x0F
            if opcode == 8:
                raise ConnectionError("closed by the page")
            if opcode in (0, 1, 2):
                message += payload
                if first & 0x80:
                    return message.decode()

    def call(self, method, **params):
        request_id = self.next_id
        self.next_id += 1
        self._send_text(json.dumps({"id": request_id, "method": method, "params": params}))
        while True:
            message = json.loads(self._recv_message())
            if message.get("id") == request_id:
                if "error" in message:
                    raise AssertionError(message["error"])
                return message["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")

    def try_evaluate(self, expression):
        """evaluate, or None while the page is between documents (during a reload)."""
        try:
            return self.evaluate(expression)
        except AssertionError:
            return None

    def wait_for(self, expression, timeout=30):
        """The first truthy value of `expression`, polled until `timeout` seconds have passed."""
        return wait_until(lambda: self.try_evaluate(expression), timeout, 0.1)

    # ---- input, as the user gives it: mouse events at an element's centre, keys, text

    _CENTRE = """(function () {
        var e = (%s);
        if (!e) return {missing: true};
        e.scrollIntoView({block: "nearest", inline: "nearest"});
        var r = e.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) return {invisible: true};
        var x = r.left + r.width / 2, y = r.top + r.height / 2;
        var top = document.elementFromPoint(x, y);
        return {x: x, y: y, reachable: !!top && (top === e || e.contains(top)),
                covered_by: top ? top.tagName + "#" + top.id + "." + top.className : null};
    })()"""

    def click(self, element_expression, modifiers=0):
        """Clicks the centre of the element `element_expression` (a script expression) with
        the left button, as the user would: the element must be shown and not covered.
        modifiers: 2 is Control."""
        at = self.evaluate(self._CENTRE % element_expression)
        if not at or at.get("missing") or at.get("invisible"):
            raise AssertionError("nothing to click at %s: %s" % (element_expression, at))
        if not at["reachable"]:
            raise AssertionError("%s is covered by %s" % (element_expression, at["covered_by"]))
        self.click_at(at["x"], at["y"], modifiers)

    def click_at(self, x, y, modifiers=0):
        """Clicks the left button at a point of the page."""
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                      clickCount=0 if kind == "mouseMoved" else 1, modifiers=modifiers)

    def type_text(self, text):
        """Types text into the focused field."""
        self.call("Input.insertText", text=text)

    _KEYS = {"Enter": (13, "\r"), "Escape": (27, ""), "Tab": (9, "")}

    def press_key(self, key):
        code, text = self._KEYS[key]
        self.call("Input.dispatchKeyEvent", type="keyDown", key=key, code=key,
                  windowsVirtualKeyCode=code, nativeVirtualKeyCode=code, text=text)
        self.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=key,
                  windowsVirtualKeyCode=code, nativeVirtualKeyCode=code)

    def screenshot(self, path):
        """Saves what the page shows as a PNG; returns its (width, height)."""
        data = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG"
        return struct.unpack(">II", data[16:24])


class X11:
    """Just enough of Xlib to find a top-level window's geometry and ask it to close."""

    class _ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class _Event(ctypes.Union):
        pass

    _Event._fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]

    def __init__(self, display_name):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.lib.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError("cannot open display " + display_name)

    def close_window(self, window_id):
        """Sends WM_DELETE_WINDOW, as a window manager does when the user closes a window."""
        protocols = self.lib.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        delete = self.lib.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        event = X11._Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = protocols
        event.xclient.format = 32
        event.xclient.data[0] = delete
        event.xclient.data[1] = 0  # CurrentTime
        self.lib.XSendEvent(self.display, window_id, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.display)

    def close(self):
        self.lib.XCloseDisplay(self.display)


def find_windows(display, title):
    """Visible top-level windows whose title is exactly `title`, with their geometry."""
    env = dict(os.environ, DISPLAY=display)
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                            env=env, capture_output=True, text=True)
    windows = []
    for line in result.stdout.split():
        geometry = subprocess.run(["xdotool", "getwindowgeometry", line], env=env,
                                  capture_output=True, text=True).stdout
        size = [l.split(":", 1)[1].strip() for l in geometry.splitlines() if "Geometry" in l]
        windows.append((int(line), size[0] if size else ""))
    return windows


def new_home():
    return tempfile.mkdtemp(prefix="lumbrel-home-")


class ToneSource:
    """A network source published by the lumbrel-tone tool, until close()."""

    def __init__(self, executable, name, channels, signal="sine", extra_args=()):
        self.name = name
        self.channels = channels
        self._log = tempfile.TemporaryFile(mode="w+", errors="replace")  # a pipe nobody reads could fill
        self.process = subprocess.Popen(
            [executable, "--name", name, "--channels", str(channels), "--signal", signal, *extra_args],
            stdout=self._log, stderr=subprocess.STDOUT)

    def output(self):
        self._log.seek(0)
        return self._log.read()

    @property
    def full_name(self):
        """The name under which the application lists it: this machine's name in capitals,
        then the stream name in parentheses."""
        return "%s (%s)" % (machine_name(), self.name)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(30)
        self._log.close()


def machine_name():
    """The first label of the host name in capitals, as sources name their machine."""
    return (socket.gethostname().split(".")[0] or "localhost").upper()
