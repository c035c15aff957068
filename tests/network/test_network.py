"""Lumbrel's network runtime across processes: a test source (lumbrel-tone), the routing
engine (lumbrel_engine_host) and a recorder (lumbrel-record), each its own process,
finding each other by multicast DNS and moving audio over TCP.

Run by ctest inside the test command's private network namespace, with the executables'
paths in LUMBREL_TONE, LUMBREL_RECORD and LUMBREL_ENGINE_HOST.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import EXACT_MS, Lines, counting_errors, full_name, order_breaks, read_float_wav, \
    silent_gaps, steady_breaks

TONE = os.environ["LUMBREL_TONE"]
RECORD = os.environ["LUMBREL_RECORD"]
ENGINE = os.environ["LUMBREL_ENGINE_HOST"]
# The engine on its software clock: no JACK server is started or used.
SOFTWARE_CLOCK = {"JACK_DEFAULT_SERVER": "lumbrel-no-server", "JACK_NO_START_SERVER": "1"}


class JackServer:
    """A private JACK server with the dummy backend: a real clocked device without a sound
    card. Counts the xruns it reports."""

    def __init__(self, rate=48000, period=512):
        self.name = f"lumbrel-net-{os.getpid()}-{int(time.monotonic() * 1000) % 100000}"
        self.process = subprocess.Popen(
            ["jackd", "--no-realtime", "-n", self.name, "-d", "dummy", "-r", str(rate),
             "-p", str(period)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.output = Lines(_StderrAsStdout(self.process))
        socket_path = f"/dev/shm/jack_{self.name}_{os.getuid()}_0"
        deadline = time.monotonic() + 20
        while not os.path.exists(socket_path):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("jackd did not start")
            time.sleep(0.05)

    def xruns(self):
        with self.output.lock:
            return sum(1 for _, line in self.output.lines if "XRun" in line)

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class _StderrAsStdout:
    def __init__(self, process):
        self.stdout = process.stderr


class NetworkTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="lumbrel-network-")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        if os.environ.get("LUMBREL_KEEP_RECORDINGS"):
            print("kept", self.folder)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def spawn(self, command, env=None):
        process = subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env={**os.environ, **(env or {})})
        self.processes.append(process)
        return process

    def tone(self, name, channels=2, extra=(), env=None):
        return self.spawn([TONE, "--name", name, "--channels", str(channels), *extra], env)

    def test_a_source_appears_within_a_second_and_leaves_with_its_goodbye(self):
        lister = self.spawn([RECORD, "--list", "--seconds", "30"])
        listed = Lines(lister)
        time.sleep(0.5)
        started = time.monotonic()
        tone = self.tone("Found Tone")
        seen = listed.first(full_name("Found Tone"), 10)
        self.assertIsNotNone(seen, "the source never showed")
        print(f"found after {seen - started:.3f} s")
        self.assertLess(seen - started, 1.5)

        # Gone within a second of its goodbye: a new list no longer shows it.
        tone.send_signal(signal.SIGTERM)
        self.assertEqual(tone.wait(10), 0)
        time.sleep(1.0)
        listing = subprocess.run([RECORD, "--list", "--seconds", "1.5"], capture_output=True,
                                 text=True, timeout=30)
        self.assertNotIn(full_name("Found Tone"), listing.stdout)

    def test_a_killed_source_expires(self):
        tone = self.tone("Killed Tone", env={"LUMBREL_DISCOVERY_TTL": "3"})
        listing = subprocess.run([RECORD, "--list", "--seconds", "2"], capture_output=True,
                                 text=True, timeout=30)
        self.assertIn(full_name("Killed Tone"), listing.stdout)
        tone.kill()
        tone.wait()
        # No goodbye: the source stays until its records expire, then goes.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            listing = subprocess.run([RECORD, "--list", "--seconds", "1"],
                                     capture_output=True, text=True, timeout=30)
            if full_name("Killed Tone") not in listing.stdout:
                return
        self.fail("a killed source never expired")

    def start_engine(self, routing, env=None, data="data"):
        """The engine with this routing as its default mapping file (None: no file, so the
        three default senders), its application data in the folder named data."""
        data_home = os.path.join(self.folder, data)
        folder = os.path.join(data_home, "Tervane", "Lumbrel")
        os.makedirs(folder, exist_ok=True)
        if routing is not None:
            with open(os.path.join(folder, "sendersChannelMappings.lumbc"), "w",
                      encoding="utf-8") as file:
                json.dump(routing, file)
        engine = self.spawn([ENGINE], {"XDG_DATA_HOME": data_home, **(env or {})})
        output = Lines(engine)
        self.assertIsNotNone(output.first("engine ready", 30), "the engine did not start")
        return engine, output

    def test_two_lumbrels_list_each_others_senders_and_never_their_own(self):
        # Two machines in one namespace (the runtime takes its machine name from
        # LUMBREL_MACHINE_NAME), both with the three default senders of a first start.
        engines = {}
        for machine in ("STUDIO-A", "STUDIO-B"):
            engines[machine] = self.start_engine(
                None, {**SOFTWARE_CLOCK, "LUMBREL_MACHINE_NAME": machine}, machine)[1]
        defaults = ("LUMB Sender 1", "LUMB Sender 2", "LUMB Sender 3")
        for machine, other in (("STUDIO-A", "STUDIO-B"), ("STUDIO-B", "STUDIO-A")):
            for stream in defaults:
                self.assertIsNotNone(
                    engines[machine].first(f"source added: {other} ({stream})", 20),
                    f"{machine} does not list {other}'s {stream}")
        time.sleep(1.0)
        for machine, output in engines.items():
            for stream in defaults:
                self.assertFalse(output.seen(f"source added: {machine} ({stream})"),
                                 f"{machine} lists its own {stream}")

    def test_a_sender_named_like_a_colleagues_stream_hides_nothing(self):
        routing = [{"senderName": "Stage Mix",
                    "senderChannelMappings": [{"sourceName": "", "sourceChannel": 0}]}]
        engine = self.start_engine(routing, {**SOFTWARE_CLOCK, "LUMBREL_MACHINE_NAME": "OURS"})[1]
        self.tone("Stage Mix", env={"LUMBREL_MACHINE_NAME": "COLLEAGUE"})
        self.tone("Marker", env={"LUMBREL_MACHINE_NAME": "OURS"})
        self.assertIsNotNone(engine.first("source added: COLLEAGUE (Stage Mix)", 20),
                             "the colleague's stream is hidden")
        self.assertIsNotNone(engine.first("source added: OURS (Marker)", 20))
        time.sleep(1.0)
        self.assertFalse(engine.seen("source added: OURS (Stage Mix)"),
                         "the engine lists its own sender")

    def route_and_record(self, seconds, engine_env=None, latency="auto"):
        """Counting tone of 4 channels (blocks of 480) -> engine -> recorder. The engine's
        sender "E2E Out" carries source channels 3, none, 1 and 4 (file numbering). Engine
        and recorder hold the receive reserve latency ("auto" or milliseconds). Returns the
        recorder's summary, the recording and the engine's output lines."""
        source = full_name("E2E Tone")
        routing = [{
            "senderName": "E2E Out",
            "senderChannelMappings": [
                {"sourceName": source, "sourceChannel": 3},
                {"sourceName": "", "sourceChannel": 0},
                {"sourceName": source, "sourceChannel": 1},
                {"sourceName": source, "sourceChannel": 4},
            ],
        }]
        self.tone("E2E Tone", 4, ["--signal", "count", "--rate", "48000", "--block", "480"])
        engine, output = self.start_engine(routing, {**(engine_env or {}),
                                                     "LUMBREL_LATENCY": latency})
        self.assertIsNotNone(output.first(f"source channels: {source} 4", 30), "no source")
        out = os.path.join(self.folder, "out.wav")
        recording = subprocess.run(
            [RECORD, "--source", full_name("E2E Out"), "--seconds", str(seconds), "--out", out,
             "--latency", latency],
            capture_output=True, text=True, timeout=seconds + 60)
        self.assertEqual(recording.returncode, 0, recording.stderr)
        summary = json.loads(recording.stdout.strip().splitlines()[-1])
        engine.send_signal(signal.SIGTERM)
        engine.wait(30)
        output.thread.join(10)
        with output.lock:
            lines = [line for _, line in output.lines]
        return summary, read_float_wav(out), lines

    def test_routing_across_processes_on_the_software_clock_is_sample_exact(self):
        # Not one break in 40 s, every sample exact: a fixed reserve (EXACT_MS).
        summary, (channels, rate, samples), _ = self.route_and_record(40, SOFTWARE_CLOCK,
                                                                      latency=EXACT_MS)
        print("recording:", summary)
        self.assertEqual((channels, rate), (4, 48000))
        start = next(i for i, value in enumerate(samples[0]) if value != 0.0)
        self.assertGreaterEqual(len(samples[0]) - start, 30 * 48000, "under 30 s of audio")
        for channel, source in ((0, 2), (2, 0), (3, 3)):
            errors = counting_errors(samples[channel], source, start)
            around = [samples[channel][max(0, i - 3):i + 3] for i in errors[:3]]
            self.assertEqual(errors, [], f"channel {channel} breaks its sequence: {around}")
        self.assertTrue(all(value == 0.0 for value in samples[1]), "unrouted channel not silent")
        # The same instant on every channel.
        for channel, source in ((2, 0), (3, 3)):
            self.assertEqual(samples[channel][start] - source * 1048576,
                             samples[0][start] - 2 * 1048576)
        self.assertEqual(summary["dropouts"], 0)

    def test_routing_across_processes_on_a_jack_device_keeps_channels_and_order(self):
        jack = JackServer()
        try:
            # Breaks only where JACK reports an xrun: a fixed reserve, so that no underrun of
            # the network path adds one (EXACT_MS).
            summary, (channels, rate, samples), _ = self.route_and_record(
                20, {"JACK_DEFAULT_SERVER": jack.name, "JACK_NO_START_SERVER": "1"},
                latency=EXACT_MS)
            xruns = jack.xruns()
        finally:
            jack.close()
        print("recording:", summary, "xruns reported by JACK:", xruns)
        self.assertEqual((channels, rate), (4, 48000))
        start = next(i for i, value in enumerate(samples[0]) if value != 0.0)
        self.assertGreater(len(samples[0]) - start, 10 * 48000)
        for channel, source in ((0, 2), (2, 0), (3, 3)):
            wrong, jumps = order_breaks(samples[channel], source, start)
            self.assertEqual(wrong, 0, f"channel {channel} carries foreign or reordered samples")
            # The device loses time only when JACK reports an xrun.
            self.assertLessEqual(jumps, xruns, f"channel {channel}: {jumps} breaks")
        self.assertTrue(all(value == 0.0 for value in samples[1]), "unrouted channel not silent")

    def test_the_automatic_reserve_across_processes_keeps_order_and_counts_every_break(self):
        summary, (channels, rate, samples), lines = self.route_and_record(20, SOFTWARE_CLOCK)
        health = [line for line in lines if line.startswith("source health: ")]
        print("recording:", summary, *health, sep="\n  ")
        self.assertEqual((channels, rate), (4, 48000))
        self.assertEqual(summary["reserveMode"], "auto")
        self.assertEqual(len(health), 1, "the engine reports its one source")
        self.assertIn("auto", health[0])
        engine_breaks = int(health[0].split("dropouts ")[1])
        # The reserve stays within what the automatic mode chooses: above one source block
        # and one capture block, at most a quarter second.
        self.assertGreater(summary["reserveMilliseconds"], 20.0)
        self.assertLessEqual(summary["reserveMilliseconds"], 250.0)
        start = next(i for i, value in enumerate(samples[0]) if value != 0.0)
        self.assertGreater(len(samples[0]) - start, 15 * 48000)
        for channel, source in ((0, 2), (2, 0), (3, 3)):
            # While the reserve settles the drift resampler may be in the path: the samples
            # then lie between the count's, one sample apart.
            wrong, jumps = steady_breaks(samples[channel], source, start)
            self.assertEqual(wrong, 0, f"channel {channel} carries foreign or reordered samples")
            # Every break (a gap of silence, or samples skipped) is one that one of the two
            # synchronisers counted. (Source channel 1 is 0 at every wrap of its count: the
            # gaps are counted on the others.)
            gaps = silent_gaps(samples[channel], start) if source != 0 else 0
            self.assertLessEqual(gaps + jumps, engine_breaks + summary["breaks"],
                                 f"channel {channel}: {gaps} gaps, {jumps} jumps")
        self.assertTrue(all(value == 0.0 for value in samples[1]), "unrouted channel not silent")


if __name__ == "__main__":
    unittest.main()
