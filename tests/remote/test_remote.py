"""Lumbrel headless, and its remote page, as processes: no display and no X server, a test
source (lumbrel-tone) routed to a recorder (lumbrel-record) bit-exact, the routing saved at
SIGTERM, and the remote page's refusals, token and TLS through a client that speaks the
web channel's protocol itself (channel_client.py).

Run by ctest inside the test command's private network namespace, with the executables'
paths in LUMBREL_EXECUTABLE, LUMBREL_TONE and LUMBREL_RECORD.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "network"))

from channel_client import ChannelClient, HandshakeRefused, WebSocket, get, tls_context_trusting  # noqa: E402
from harness import EXACT_MS, counting_errors, full_name, read_float_wav  # noqa: E402

EXECUTABLE = os.environ["LUMBREL_EXECUTABLE"]
TONE = os.environ["LUMBREL_TONE"]
RECORD = os.environ["LUMBREL_RECORD"]

ADDRESS_LINE = re.compile(r"^Remote page: (https?)://127\.0\.0\.1:(\d+)/#([0-9a-f]{32})$")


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


def folder_state(folder):
    """Every file below folder with the SHA-256 of its content."""
    state = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                state[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return state


class Headless:
    """Lumbrel --headless with its own home: no DISPLAY, no Wayland, no platform plugin
    named, no JACK server (the software clock)."""

    def __init__(self, home, args=()):
        self.home = home
        self.data = os.path.join(home, "data", "Tervane", "Lumbrel")
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY")}
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_RUNTIME_DIR": home,
            "QT_LOGGING_RULES": "lumbrel.*.debug=true",
            "JACK_DEFAULT_SERVER": "lumbrel-remote-test-no-server",
            "JACK_NO_START_SERVER": "1",
        })
        self.process = subprocess.Popen([EXECUTABLE, "--headless", *args], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        errors="replace")
        self.stdout, self.stderr = [], []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                         for stream, lines in ((self.process.stdout, self.stdout),
                                               (self.process.stderr, self.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for line in stream:
            with self._lock:
                lines.append(line.rstrip("\n"))

    def log(self):
        with self._lock:
            return "\n".join(self.stderr)

    def address_line(self, timeout=30):
        def line():
            with self._lock:
                return next((l for l in self.stdout if l.startswith("Remote page:")), None)
        found = wait_until(line, timeout)
        if not found:
            raise AssertionError("no remote page line:\n%s\n%s" % ("\n".join(self.stdout), self.log()))
        return found

    def page(self):
        """(scheme, port, token) of the address line."""
        match = ADDRESS_LINE.match(self.address_line())
        if not match:
            raise AssertionError("unexpected line: " + self.address_line())
        return match.group(1), int(match.group(2)), match.group(3)

    def stop(self, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout)
        self._close_pipes()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)
        self._close_pipes()

    def _close_pipes(self):
        for reader in self._readers:
            reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()


def write_routing(folder, name, routing):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        json.dump(routing, f)


def write_settings(folder, settings):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "settings.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(settings if isinstance(settings, str) else json.dumps(settings))
    os.chmod(path, 0o600)


def sender(name, *sources):
    """A sender of the mapping file: sources are (full source name, channel from 1) or None."""
    return {"senderName": name, "senderChannelMappings": [
        {"sourceName": s[0], "sourceChannel": s[1]} if s else {"sourceName": "", "sourceChannel": 0}
        for s in sources]}


class HeadlessRoutingTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lumbrel-headless-")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_headless_routes_a_tone_to_a_recorder_bit_exact_and_saves_at_sigterm(self):
        source = full_name("Rack Tone")
        routing = [sender("Rack Out", (source, 3), None, (source, 1), (source, 4))]
        data = os.path.join(self.home, "data", "Tervane", "Lumbrel")
        write_routing(data, "sendersChannelMappings.lumbc", routing)
        # Sample for sample over the whole window: a fixed receive reserve, taken from the
        # settings file (the automatic one may resample while it settles), held by the
        # recorder too.
        write_settings(data, {"receiveReserve": {"mode": "fixed",
                                                 "fixedMilliseconds": int(EXACT_MS)}})
        self.processes.append(subprocess.Popen(
            [TONE, "--name", "Rack Tone", "--channels", "4", "--signal", "count", "--rate", "48000",
             "--block", "480"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        app = Headless(self.home, ["--remote", str(free_port())])
        try:
            _, port, token = app.page()
            # Headless means no web engine (whose pages run as child processes) and no GPU.
            with open("/proc/%d/task/%d/children" % (app.process.pid, app.process.pid)) as f:
                children = f.read()
            self.assertEqual(children.strip(), "", "the headless process started children")
            fds = [os.readlink("/proc/%d/fd/%s" % (app.process.pid, fd))
                   for fd in os.listdir("/proc/%d/fd" % app.process.pid)]
            self.assertFalse([fd for fd in fds if fd.startswith("/dev/dri")], fds)

            page = ChannelClient.open(port, token)
            page.connect_signal("sourcesUpdated")
            sources = json.loads(page.invoke("remotePageReady")[0])
            if sources.get(source) != 4:
                self.assertIsNotNone(page.wait_signal(
                    "sourcesUpdated", lambda args: json.loads(args[0]).get(source) == 4, 30),
                    "the source never showed its four channels:\n" + app.log())
            page.close()

            seconds = 20
            out = os.path.join(self.home, "out.wav")
            recording = subprocess.run(
                [RECORD, "--source", full_name("Rack Out"), "--seconds", str(seconds), "--out", out,
                 "--latency", EXACT_MS],
                capture_output=True, text=True, timeout=seconds + 60)
            self.assertEqual(recording.returncode, 0, recording.stderr)
            summary = json.loads(recording.stdout.strip().splitlines()[-1])
            print("recording:", summary)
            channels, rate, samples = read_float_wav(out)
            self.assertEqual((channels, rate), (4, 48000))
            start = next(i for i, value in enumerate(samples[0]) if value != 0.0)
            self.assertGreaterEqual(len(samples[0]) - start, 15 * 48000, "under 15 s of audio")
            for channel, source_channel in ((0, 2), (2, 0), (3, 3)):
                errors = counting_errors(samples[channel], source_channel, start)
                around = [samples[channel][max(0, i - 3):i + 3] for i in errors[:3]]
                self.assertEqual(errors, [], "channel %d is not source channel %d sample for sample: %s" % (
                    channel, source_channel, around))
            self.assertEqual(summary["dropouts"], 0)
            self.assertEqual(set(samples[1][start:]), {0.0}, "the unconnected channel carries audio")

            # The routing is written at SIGTERM, whatever happened to the file meanwhile.
            mapping = os.path.join(data, "sendersChannelMappings.lumbc")
            os.remove(mapping)
            self.assertEqual(app.stop(), 0, app.log())
        finally:
            app.kill()
        self.assertIn("lumbrel.routing: routing controller stopped", app.log())
        with open(mapping, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual(saved, routing)


class RemotePageTest(unittest.TestCase):
    """One headless Lumbrel serving its remote page; a good page stays connected throughout."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="lumbrel-remote-")
        cls.data = os.path.join(cls.home, "data", "Tervane", "Lumbrel")
        write_routing(cls.data, "sendersChannelMappings.lumbc",
                      [sender("Guarded Out", ("ELSEWHERE (Mix)", 2), None)])
        write_routing(cls.data, "preset.lumbc", [sender("Preset Out", None)])
        cls.parent_state = set(os.listdir(cls.home))
        cls.app = Headless(cls.home, ["--remote", str(free_port())])
        cls.scheme, cls.port, cls.token = cls.app.page()
        cls.good = ChannelClient.open(cls.port, cls.token)
        for name in ("sendersUpdated", "connectionsUpdated", "routingUpdated"):
            cls.good.connect_signal(name)
        cls.routing = cls.good.invoke("remotePageReady")[1:]

    @classmethod
    def tearDownClass(cls):
        cls.good.close()
        try:
            cls.app.stop()
        finally:
            cls.app.kill()
            shutil.rmtree(cls.home, ignore_errors=True)

    def assertNothingChanged(self, case):
        """The routing and the files are as they were, and the good page is still served."""
        self.assertEqual(self.good.invoke("remotePageReady")[1:], self.routing, case)
        self.assertEqual(sorted(self.good.invoke("configFiles")),
                         ["preset.lumbc", "sendersChannelMappings.lumbc"], case)
        self.assertEqual(set(os.listdir(self.home)), self.parent_state, case)
        self.assertFalse([s for s in self.good.signals if s[0] in ("sendersUpdated", "routingUpdated")],
                         case + ": the pages were sent a routing")
        self.assertIsNone(self.app.process.poll(), case)

    def authenticated(self):
        return ChannelClient.open(self.port, self.token)

    def test_refusals(self):
        files = folder_state(self.data)
        settings = os.path.join(self.data, "settings.json")

        def first_message(message):
            def case():
                ws = WebSocket(self.port)
                if message is not None:
                    ws.send_json(message)
                return ws.wait_closed(8)
            return case

        def handshake(origin):
            def case():
                try:
                    WebSocket(self.port, origin=origin).close()
                except HandshakeRefused as refused:
                    return refused.status, None
                return 101, None
            return case

        def after_token(send):
            def case():
                page = self.authenticated()
                send(page)
                return page.wait_closed(8)
            return case

        def invoke_closed(name, *args):
            return lambda page: page.send_invoke(name, *args)

        table = [
            ("no token", first_message({"type": 3, "id": 1}), (1008, "access token missing")),
            ("an empty token", first_message({"token": ""}), (1008, "access token missing")),
            ("a wrong token", first_message({"token": "0" * 32}), (1008, "access token wrong")),
            ("a token one digit off", first_message({"token": self.token[:-1] + ("0" if self.token[-1] != "0" else "1")}),
             (1008, "access token wrong")),
            ("no message in time", first_message(None), (1008, "no access token within 5 s")),
            ("a foreign Origin", handshake("http://evil.example"), (403, None)),
            ("a foreign port in the Origin", handshake("http://127.0.0.1:1"), (403, None)),
            ("no Origin", handshake(None), (403, None)),
            ("an oversized message", after_token(lambda p: p.send_text("x" * (64 * 1024 + 1))),
             (1009, None)),
            ("garbage JSON", after_token(lambda p: p.send_text("{\"type\": 6, ")),
             (1007, "a message that is not a JSON object")),
            ("binary data", after_token(lambda p: p.send_frame(0x2, b"\x00\x01")),
             (1007, "binary messages are not accepted")),
            ("the file dialog", after_token(invoke_closed("loadFileButtonPressed")),
             (1008, "an unknown method")),
            ("a signal invoked", after_token(invoke_closed("sendersUpdated", '{"Forged Out":2}')),
             (1008, "an unknown method")),
            ("the token's replacement", after_token(invoke_closed("replaceRemoteToken")),
             (1008, "an unknown method")),
            ("an unknown method", after_token(lambda p: p.send_json(
                {"type": 6, "object": "qmlWrapper", "method": 99999, "args": [], "id": 5})),
             (1008, "an unknown method")),
            ("a property written", after_token(lambda p: p.send_json(
                {"type": 9, "object": "qmlWrapper", "property": 1, "value": "x"})),
             (1008, "message type 9 is not accepted")),
        ]
        for case, run, expected in table:
            with self.subTest(case):
                code, reason = run()
                self.assertEqual(code, expected[0], "%s: %s %s\n%s" % (case, code, reason, self.app.log()[-2000:]))
                if expected[1] is not None:
                    self.assertEqual(reason, expected[1], case)
                self.assertNothingChanged(case)
                self.assertEqual(folder_state(self.data), files, case)

        # Every refusal is in the log, with where it came from; the token never is.
        log = self.app.log()
        for reason in ("access token missing", "access token wrong", "a message over 65536 bytes",
                       "a message that is not a JSON object", "an unknown method",
                       "the request comes from a page of another origin"):
            self.assertIn(reason, log)
        self.assertNotIn(self.token, log)
        with open(settings, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["remotePage"]["token"], self.token)

    def test_save_as_refuses_names_that_are_not_plain(self):
        files = folder_state(self.data)
        page = self.authenticated()
        try:
            for name in ("../escape", "sub/escape", "..\\escape", "/tmp/escape", "a" * 101, "bad\nname", ""):
                with self.subTest(name):
                    message = page.invoke("saveConfigFileAs", name)
                    self.assertTrue(message, "%r was accepted" % name)
                    self.assertEqual(folder_state(self.data), files, name)
                    self.assertNothingChanged(name)
            for name in ("../preset", "nothing-here"):
                self.assertTrue(page.invoke("loadConfigFile", name), name)
            self.assertNothingChanged("load")
        finally:
            page.close()
        self.assertFalse(os.path.exists(os.path.join(self.home, "escape.lumbc")))
        self.assertFalse(os.path.exists("/tmp/escape.lumbc"))

    def test_seventeen_pages(self):
        pages = [self.authenticated() for _ in range(15)]  # with the good page: 16
        try:
            extra = WebSocket(self.port)
            extra.send_json({"token": self.token})
            self.assertEqual(extra.wait_closed(8), (1013, "Lumbrel serves at most 16 remote pages at once"))
            # The sixteen are all served still.
            for page in pages:
                self.assertEqual(page.invoke("configFiles"), self.good.invoke("configFiles"))
            self.assertNothingChanged("17 pages")
        finally:
            for page in pages:
                page.close()
        # Once they have gone, a page is welcome again.
        time.sleep(0.5)
        again = self.authenticated()
        self.assertEqual(again.invoke("remotePageReady")[1:], self.routing)
        again.close()

    def test_the_page_and_its_files_are_all_that_is_served(self):
        status, headers, body = get(self.port, "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])
        self.assertIn("connect-src 'self'", headers["content-security-policy"])
        self.assertTrue(body.startswith(b"<!DOCTYPE html>"))
        for path, kind in (("/qtwebchannel/qwebchannel.js", "text/javascript; charset=utf-8"),
                           ("/assets/logo.png", "image/png"), ("/fonts/Lato-Bold.ttf", "font/ttf")):
            status, headers, body = get(self.port, path)
            self.assertEqual((status, headers["content-type"]), (200, kind), path)
            self.assertEqual(int(headers["content-length"]), len(body))
        for path in ("/main.qml", "/routing-web-ui.html", "/../sendersChannelMappings.lumbc",
                     "/settings.json", "/%2e%2e/settings.json", "/assets/icon.png"):
            self.assertEqual(get(self.port, path)[0], 404, path)
        self.assertEqual(get(self.port, "/", method="POST")[0], 405)
        self.assertEqual(get(self.port, "/", origin="http://evil.example")[0], 403)
        self.assertEqual(get(self.port, "/", host="attacker.example:%d" % self.port)[0], 421)
        status, headers, _ = get(self.port, "/", method="HEAD")
        self.assertEqual(status, 200)
        self.assertGreater(int(headers["content-length"]), 1000)
        self.assertNothingChanged("requests")

    def test_a_slow_or_silent_client_is_dropped(self):
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1")
            self.assertEqual(sock.recv(100), b"", "a half request was kept open")
        self.assertLess(time.monotonic() - started, 15)
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nX: " + b"a" * 10000 + b"\r\n\r\n")
            self.assertIn(b" 431 ", sock.recv(100))
        self.assertNothingChanged("slow clients")


class ReceiveReserveSettingTest(unittest.TestCase):
    """The receive reserve kept in the settings file: whatever the file holds, Lumbrel starts
    with a reserve in bounds; a change made on a page lasts to the next start; the mapping
    file never holds it."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lumbrel-reserve-")
        self.data = os.path.join(self.home, "data", "Tervane", "Lumbrel")
        self.settings = os.path.join(self.data, "settings.json")
        self.mapping = os.path.join(self.data, "sendersChannelMappings.lumbc")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def reserve_in_force(self, app):
        """(mode, fixed milliseconds) that a page is told at once."""
        page = ChannelClient.open(app.page()[1], app.page()[2])
        try:
            page.connect_signal("receiveReserveUpdated")
            page.invoke("remotePageReady")
            told = page.wait_signal("receiveReserveUpdated", timeout=10)
            self.assertIsNotNone(told, "a new page is not told the reserve:\n" + app.log())
            reserve = json.loads(told[0])
            self.assertEqual((reserve["minMilliseconds"], reserve["maxMilliseconds"]), (1, 1000))
            return reserve["mode"], reserve["fixedMilliseconds"]
        finally:
            page.close()

    def test_whatever_the_settings_file_holds_the_start_takes_a_reserve_in_bounds(self):
        cases = [
            # (case, file text or None for no file, reserve in force, a log line expected)
            ("no file", None, ("automatic", 200), None),
            ("empty", "", ("automatic", 200), "the settings file is empty"),
            ("garbage", "\x00{receiveReserve", ("automatic", 200), "is not a JSON object"),
            ("fixed", {"receiveReserve": {"mode": "fixed", "fixedMilliseconds": 12.5}}, ("fixed", 12.5), None),
            ("above the bounds", {"receiveReserve": {"mode": "fixed", "fixedMilliseconds": 5000}},
             ("fixed", 1000), "receiveReserve.fixedMilliseconds is out of range"),
            ("below the bounds", {"receiveReserve": {"mode": "fixed", "fixedMilliseconds": 0}},
             ("fixed", 1), "receiveReserve.fixedMilliseconds is out of range"),
            ("an unknown mode", {"receiveReserve": {"mode": "fast", "fixedMilliseconds": 80}},
             ("automatic", 80), "receiveReserve.mode is neither"),
            ("a value of the wrong type", {"receiveReserve": {"mode": "fixed", "fixedMilliseconds": "80"}},
             ("fixed", 200), "receiveReserve.fixedMilliseconds is not a number"),
            ("a group of the wrong type", {"receiveReserve": "fixed"}, ("automatic", 200),
             "receiveReserve is not an object"),
        ]
        for case, text, expected, logged in cases:
            with self.subTest(case):
                if os.path.exists(self.settings):
                    os.remove(self.settings)
                if text is not None:
                    write_settings(self.data, text)
                app = Headless(self.home, ["--remote", str(free_port())])
                try:
                    self.assertEqual(self.reserve_in_force(app), expected)
                    if logged:
                        self.assertIn(logged, app.log())
                finally:
                    self.assertEqual(app.stop(), 0, app.log())

    def run_and_change(self, mode, milliseconds):
        """A start; the reserve in force, as a new page is told it; then the reserve changed on
        a page (with two changes the application refuses), and a stop."""
        app = Headless(self.home, ["--remote", str(free_port())])
        try:
            in_force = self.reserve_in_force(app)
            page = ChannelClient.open(app.page()[1], app.page()[2])
            page.connect_signal("receiveReserveUpdated")
            page.invoke("remotePageReady")
            page.invoke("setReceiveReserve", mode, milliseconds)
            self.assertIsNotNone(page.wait_signal(
                "receiveReserveUpdated", lambda args: json.loads(args[0])["mode"] == mode, 10))
            # Refused: out of bounds, or no mode; the setting in force and the file stay.
            page.invoke("setReceiveReserve", "fixed", 5000)
            page.invoke("setReceiveReserve", "slow", 35)
            page.close()
        finally:
            self.assertEqual(app.stop(), 0, app.log())
        with open(self.settings, encoding="utf-8") as f:
            kept = json.load(f)["receiveReserve"]
        self.assertEqual(os.stat(self.settings).st_mode & 0o777, 0o600)
        with open(self.mapping, "rb") as f:
            return in_force, kept, f.read()

    def test_a_reserve_chosen_on_a_page_lasts_and_the_mapping_file_never_holds_it(self):
        write_routing(self.data, "sendersChannelMappings.lumbc", [sender("Kept Out", None)])
        in_force, kept, mapping = self.run_and_change("fixed", 35)
        self.assertEqual(in_force, ("automatic", 200))
        self.assertEqual(kept, {"mode": "fixed", "fixedMilliseconds": 35})
        self.assertNotIn(b"eserve", mapping)

        # The next start holds it; back to automatic, the fixed value is kept for next time.
        in_force, kept, again = self.run_and_change("automatic", 35)
        self.assertEqual(in_force, ("fixed", 35))
        self.assertEqual(kept, {"mode": "automatic", "fixedMilliseconds": 35})
        self.assertEqual(again, mapping, "the mapping file changed with a setting")

        in_force, _, again = self.run_and_change("automatic", 35)
        self.assertEqual(in_force, ("automatic", 35))
        self.assertEqual(again, mapping, "the mapping file changed with a setting")


class AccessTokenTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lumbrel-token-")
        self.settings = os.path.join(self.home, "data", "Tervane", "Lumbrel", "settings.json")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def run_app(self, args):
        app = Headless(self.home, args)
        try:
            return app, app.page()
        except Exception:
            app.kill()
            raise

    def test_the_token_is_kept_owner_only_and_replaced_on_request(self):
        port = free_port()
        app, (scheme, served_port, token) = self.run_app(["--remote", str(port)])
        try:
            self.assertEqual((scheme, served_port), ("http", port))
            self.assertEqual(stat.S_IMODE(os.stat(self.settings).st_mode), 0o600)
            with open(self.settings, encoding="utf-8") as f:
                kept = json.load(f)["remotePage"]
            self.assertEqual(kept["token"], token)
            self.assertFalse(kept["enabled"], "an option of one run changed the lasting setting")
        finally:
            self.assertEqual(app.stop(), 0)

        # The next run keeps it...
        app, (_, _, again) = self.run_app(["--remote", str(port)])
        self.assertEqual(again, token)
        self.assertEqual(app.stop(), 0)

        # ... until it is replaced: the old token no longer opens the page.
        app, (_, _, replaced) = self.run_app(["--remote", str(port), "--new-token"])
        try:
            self.assertNotEqual(replaced, token)
            old = WebSocket(port)
            old.send_json({"token": token})
            self.assertEqual(old.wait_closed(8), (1008, "access token wrong"))
            ChannelClient.open(port, replaced).close()
            self.assertEqual(stat.S_IMODE(os.stat(self.settings).st_mode), 0o600)
        finally:
            self.assertEqual(app.stop(), 0)

    def test_the_lasting_setting_and_a_bad_settings_file(self):
        port = free_port()
        os.makedirs(os.path.dirname(self.settings))
        with open(self.settings, "w", encoding="utf-8") as f:
            json.dump({"remotePage": {"enabled": True, "port": port, "token": "not a token",
                                      "address": 12}}, f)
        app, (_, served_port, token) = self.run_app([])
        try:
            self.assertEqual(served_port, port)
            self.assertNotEqual(token, "not a token")
            self.assertIn("remotePage.address is not a text", app.log())
        finally:
            self.assertEqual(app.stop(), 0)
        # --no-remote wins over the file for one run.
        app = Headless(self.home, ["--no-remote"])
        try:
            self.assertTrue(app.address_line().startswith("Remote page: off"))
        finally:
            self.assertEqual(app.stop(), 0)
        # A settings file that is not JSON costs nothing but the remote page.
        with open(self.settings, "w", encoding="utf-8") as f:
            f.write("\x00garbage{")
        app = Headless(self.home, [])
        try:
            self.assertTrue(app.address_line().startswith("Remote page: off"))
            self.assertIn("the settings file is not a JSON object", app.log())
        finally:
            self.assertEqual(app.stop(), 0)


class TlsTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="lumbrel-tls-")
        self.certificate = os.path.join(self.home, "cert.pem")
        self.key = os.path.join(self.home, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", self.key, "-out", self.certificate, "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_with_a_certificate_everything_is_served_over_tls_only(self):
        port = free_port()
        app = Headless(self.home, ["--remote", str(port), "--tls-certificate", self.certificate,
                                   "--tls-key", self.key])
        try:
            scheme, _, token = app.page()
            self.assertEqual(scheme, "https")
            tls = tls_context_trusting(self.certificate)
            status, _, body = get(port, "/", tls=tls)
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"<!DOCTYPE html>"))
            page = ChannelClient.open(port, token, tls=tls)
            self.assertEqual(len(page.invoke("remotePageReady")), 3)
            page.close()
            wrong = WebSocket(port, tls=tls)
            wrong.send_json({"token": "f" * 32})
            self.assertEqual(wrong.wait_closed(8)[0], 1008)
            # Plain HTTP on the TLS port gets no page.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                try:
                    answer = sock.recv(4096)
                except ConnectionResetError:
                    answer = b""
                self.assertNotIn(b"<!DOCTYPE html>", answer)
        finally:
            self.assertEqual(app.stop(), 0, app.log())

    def test_an_unusable_certificate_leaves_routing_running_without_the_page(self):
        with open(self.key, "w") as f:
            f.write("not a key")
        app = Headless(self.home, ["--remote", str(free_port()), "--tls-certificate",
                                   self.certificate, "--tls-key", self.key])
        try:
            line = app.address_line()
            self.assertTrue(line.startswith("Remote page: not served ("), line)
            self.assertIn("no PEM private key", line)
            self.assertIsNone(app.process.poll())
        finally:
            self.assertEqual(app.stop(), 0, app.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
