"""Lumbrel's Windows tools (the MinGW-w64 cross build, run under Wine) against the Linux
build, each program a process of its own, on loopback: audio crosses between the two
platforms bit-exact in both directions and through the Linux routing engine, discovery
interoperates with python-zeroconf, and Ctrl+C stops a Windows tool cleanly.

Run by scripts/run-tests.sh inside the test namespace (loopback only), with the paths in
LUMBREL_TONE, LUMBREL_RECORD, LUMBREL_ENGINE_HOST (Linux), LUMBREL_WINDOWS_TONE,
LUMBREL_WINDOWS_RECORD (Windows), LUMBREL_WINE (wine64) and WINEPREFIX.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "network"))
from test_network import (  # noqa: E402  (the helpers of the Linux cross-process tests)
    ENGINE, RECORD, TONE, Lines, counting_errors, full_name, read_float_wav)

WINE = os.environ["LUMBREL_WINE"]
WINDOWS_TONE = os.environ["LUMBREL_WINDOWS_TONE"]
WINDOWS_RECORD = os.environ["LUMBREL_WINDOWS_RECORD"]
WINE_ENV = {"WINEPREFIX": os.environ["WINEPREFIX"], "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml="}
DISCOVERY_SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery")

SECONDS = 20  # of each recording
# Counting sources send frames of 40 ms, as a source paced by 25 fps video does. Under Wine
# a timed wait ends up to tens of milliseconds late when the machine is busy, and a frame
# synchroniser reads a lasting shift of its fill by more than a quarter of the largest
# block as a step of a clock (and drops the surplus): with blocks of 10 ms, Wine's timing
# alone could break a recording that real Windows would keep whole.
COUNT = ["--channels", "4", "--signal", "count", "--rate", "48000", "--block", "1920"]
# The recordings are checked for no dropout over their whole length: recorders and engine
# hold a fixed receive reserve of a second. The automatic one may resample while it settles
# or break once at a stall, and Wine on a busy machine stalls for a few hundred ms.
RESERVE_MS = "1000"


class CrossPlatformTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The first Windows program of a Wine server starts Wine's own services, which keep
        # the machine busy for a few seconds: that happens here, before any audio runs.
        subprocess.run([WINE, WINDOWS_RECORD, "--help"], env={**os.environ, **WINE_ENV},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                       check=True)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="lumbrel-windows-")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for pipe in (process.stdin, process.stdout):
                if pipe is not None:
                    pipe.close()
        if os.environ.get("LUMBREL_KEEP_RECORDINGS"):
            print("kept", self.folder)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def spawn(self, command, env=None, windows=False):
        """A process with its output on a pipe (and its input too: a closed input would
        end some of them); a Windows program runs under Wine."""
        if windows:
            command = [WINE, *command]
            env = {**WINE_ENV, **(env or {})}
        process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, cwd=self.folder, env={**os.environ, **(env or {})})
        self.processes.append(process)
        return process

    def run_recorder(self, source, out, windows):
        """Records source for SECONDS; returns (summary, (channels, rate, samples))."""
        program = WINDOWS_RECORD if windows else RECORD
        recorder = self.spawn([program, "--source", source, "--seconds", str(SECONDS),
                               "--out", out, "--latency", RESERVE_MS], windows=windows)
        output, _ = recorder.communicate(timeout=SECONDS + 120)
        self.assertEqual(recorder.returncode, 0, f"{program} failed: {output}")
        summary = json.loads(output.strip().splitlines()[-1])
        return summary, read_float_wav(os.path.join(self.folder, out))

    def assert_counting_channels(self, summary, recording, channel_sources, label):
        """Every channel holds its source channel's count, unbroken, from the same instant;
        channels mapped to None are silent."""
        channels, rate, samples = recording
        print(f"{label}: {summary}")
        self.assertEqual((channels, rate), (len(channel_sources), 48000), label)
        self.assertEqual(summary["dropouts"], 0, label)
        first = next(c for c, source in enumerate(channel_sources) if source is not None)
        start = next(i for i, value in enumerate(samples[first]) if value != 0.0)
        self.assertGreaterEqual(len(samples[first]) - start, (SECONDS - 8) * 48000,
                                f"{label}: too little audio")
        instant = samples[first][start] - channel_sources[first] * 1048576
        for channel, source in enumerate(channel_sources):
            if source is None:
                self.assertTrue(all(value == 0.0 for value in samples[channel]),
                                f"{label}: unrouted channel {channel} not silent")
                continue
            errors = counting_errors(samples[channel], source, start)
            around = [samples[channel][max(0, i - 3):i + 3] for i in errors[:3]]
            self.assertEqual(errors, [], f"{label}: channel {channel} breaks: {around}")
            self.assertEqual(samples[channel][start] - source * 1048576, instant,
                             f"{label}: channel {channel} is not at the same instant")

    def wait_until_listed(self, name, windows, seconds=20):
        """When a recorder's list first showed name (None if it never did)."""
        program = WINDOWS_RECORD if windows else RECORD
        lister = self.spawn([program, "--list", "--seconds", str(seconds)], windows=windows)
        seen = Lines(lister).first(name, seconds + 10)
        lister.kill()  # its work is done; it need not compete with what comes next
        return seen

    def test_a_linux_source_is_recorded_bit_exact_on_windows(self):
        self.spawn([TONE, "--name", "Linux Count", *COUNT])
        self.assertIsNotNone(self.wait_until_listed(full_name("Linux Count"), windows=True),
                             "the Windows recorder never saw the Linux source")
        summary, recording = self.run_recorder(full_name("Linux Count"), "linux.wav",
                                               windows=True)
        self.assert_counting_channels(summary, recording, [0, 1, 2, 3], "Linux -> Windows")

    def test_a_windows_source_is_recorded_bit_exact_and_routed_on_linux(self):
        source = full_name("Windows Count")
        routing = [{
            "senderName": "Windows Routed",
            "senderChannelMappings": [
                {"sourceName": source, "sourceChannel": 3},
                {"sourceName": "", "sourceChannel": 0},
                {"sourceName": source, "sourceChannel": 1},
                {"sourceName": source, "sourceChannel": 4},
            ],
        }]
        self.spawn([WINDOWS_TONE, "--name", "Windows Count", *COUNT], windows=True)
        self.assertIsNotNone(self.wait_until_listed(source, windows=False),
                             "the Linux recorder never saw the Windows source")
        # First the source directly, then through the engine: one recording at a time keeps
        # a small machine from crowding the processes under test.
        direct = self.run_recorder(source, "direct.wav", windows=False)
        self.assert_counting_channels(*direct, [0, 1, 2, 3], "Windows -> Linux")

        data_home = os.path.join(self.folder, "data")
        os.makedirs(os.path.join(data_home, "Tervane", "Lumbrel"))
        with open(os.path.join(data_home, "Tervane", "Lumbrel", "sendersChannelMappings.lumbc"),
                  "w", encoding="utf-8") as file:
            json.dump(routing, file)
        engine = self.spawn([ENGINE], {"XDG_DATA_HOME": data_home,
                                       "JACK_DEFAULT_SERVER": "lumbrel-no-server",
                                       "JACK_NO_START_SERVER": "1",
                                       "LUMBREL_LATENCY": RESERVE_MS})
        engine_output = Lines(engine)
        self.assertIsNotNone(engine_output.first("engine ready", 30), "the engine did not start")
        self.assertIsNotNone(engine_output.first(f"source channels: {source} 4", 30),
                             "the engine never received the Windows source")
        self.assertIsNotNone(self.wait_until_listed(full_name("Windows Routed"), windows=False),
                             "the engine's sender never appeared")
        routed = self.run_recorder(full_name("Windows Routed"), "routed.wav", windows=False)
        engine.send_signal(signal.SIGTERM)
        self.assertEqual(engine.wait(30), 0)
        self.assert_counting_channels(*routed, [2, None, 0, 3], "Windows -> Linux engine -> Linux")

    def test_python_zeroconf_sees_the_windows_source(self):
        from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf
        self.spawn([WINDOWS_TONE, "--name", "Zeroconf Seen", "--channels", "2"], windows=True)
        service_type = "_lumbrel-audio._tcp.local."
        wanted = f"{full_name('Zeroconf Seen')}.{service_type}".lower()
        seen = threading.Event()

        def on_change(zeroconf, service_type, name, state_change):
            if state_change is ServiceStateChange.Added and name.lower() == wanted:
                seen.set()

        zc = Zeroconf(interfaces=["127.0.0.1"])
        try:
            ServiceBrowser(zc, service_type, handlers=[on_change])
            self.assertTrue(seen.wait(30), "python-zeroconf never saw the Windows source")
            info = None
            deadline = time.monotonic() + 20
            while info is None and time.monotonic() < deadline:
                info = zc.get_service_info(service_type, wanted, timeout=2000)
            self.assertIsNotNone(info, "python-zeroconf could not resolve the Windows source")
            txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
            print("resolved:", info.server, info.port, info.parsed_addresses(), txt)
            self.assertEqual(txt.get("stream"), "Zeroconf Seen")
            self.assertIn("127.0.0.1", info.parsed_addresses())
            # The port it names is the Windows tool's: it takes a connection.
            with socket.create_connection(("127.0.0.1", info.port), timeout=10):
                pass
        finally:
            zc.close()

    def test_the_windows_recorder_sees_a_python_zeroconf_service_arrive(self):
        lister = self.spawn([WINDOWS_RECORD, "--list", "--seconds", "40"], windows=True)
        listed = Lines(lister)
        time.sleep(3)  # Wine has started the recorder and its browser
        publisher = self.spawn([sys.executable, os.path.join(DISCOVERY_SCRIPTS,
                                                             "zeroconf_register.py"),
                                "OTHER (Python Peer)", "45009", "txtvers=1",
                                "stream=Python Peer", "channels=1", "rate=44100"])
        self.assertIsNotNone(Lines(publisher).first("registered", 30))
        self.assertIsNotNone(listed.first("OTHER (Python Peer)", 30),
                             "the Windows recorder never listed the zeroconf service")

    def test_ctrl_c_stops_a_windows_source_with_its_goodbye(self):
        tone = self.spawn([WINDOWS_TONE, "--name", "Stopped Tone", "--channels", "2"],
                          windows=True)
        self.assertIsNotNone(self.wait_until_listed(full_name("Stopped Tone"), windows=False),
                             "the Windows source never appeared")
        tone.send_signal(signal.SIGINT)  # Wine hands it to the program as Ctrl+C
        self.assertEqual(tone.wait(20), 0)
        time.sleep(1.0)
        listing = subprocess.run([RECORD, "--list", "--seconds", "1.5"], capture_output=True,
                                 text=True, timeout=30)
        self.assertNotIn(full_name("Stopped Tone"), listing.stdout,
                         "no goodbye: the stopped source is still listed")


if __name__ == "__main__":
    unittest.main()
