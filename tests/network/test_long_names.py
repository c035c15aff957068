"""Full names across processes, whatever their length: each source is listed by a second
process under its exact full name, byte for byte, and recorded by that name bit for bit;
two sources whose full names share their first 63 bytes (the most one DNS label holds)
are told apart and routed each from its own audio; a name that cannot be published whole
is refused with its reason, by the tone tool and by the engine, and published under no
other name.

Run by ctest (network_tests) inside the test command's private network namespace, with
the executables' paths in LUMBREL_TONE, LUMBREL_RECORD and LUMBREL_ENGINE_HOST. Each
process stands for a machine of its own through LUMBREL_MACHINE_NAME. Names and their
environment are handed over as UTF-8 bytes, whatever the locale.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import EXACT_MS
from test_network import ENGINE, RECORD, SOFTWARE_CLOCK, TONE, Lines, counting_errors, \
    read_float_wav

# The engine's output is checked sample for sample: a fixed reserve (EXACT_MS), as the
# recorder holds.
EXACT = {"LUMBREL_LATENCY": EXACT_MS}
# How long a recording of a source runs: it is found and the recorder's reserve is full
# within about 2.5 s, and at least a second of audio is checked after that.
RECORD_SECONDS = 5

# The longest machine name: one DNS label.
MACHINE_63 = "STUDIO-A-RACK-ROOM-SERVER-01-BUILDING-7-FLOOR-3-WEST-WING-00001"
# The report's machine, and a 40-character stream name (the longest the page allows).
MACHINE_28 = "STUDIO-A-RACK-ROOM-SERVER-01"
STREAM_40 = "Front of House Main Left Right Stereo Bu"

# (machine name, stream name): short; a 63-byte machine with a 40-character stream; the
# report's 41-character stream; non-ASCII names whose full name's 63rd byte falls inside a
# character (a three-byte one, then a four-byte one); parentheses inside, short and long.
NAME_TABLE = [
    ("STUDIO-A", "Mic"),
    (MACHINE_63, STREAM_40),
    (MACHINE_28, "Front of House Main Left Right Stereo Bus"),
    (MACHINE_28, "B\u00fchne Mic \u266a Links Front of Ho\u266a S\u00fcd Bus"),
    ("B\u00dcHNE-\u00d6ST-REGIE-R\u00c4UME-SERVER",
     "Mic \U0001f3a4\U0001f3a4 Stage Left \U0001f3a4\U0001f3a4 Bus"),
    ("STUDIO-A", "Cam (2)"),
    (MACHINE_28, "Mix (L) (R) Front of House (Main) Bus"),
]

# What a name on the network may take, in bytes of UTF-8 (ndi/discovery/
# ServiceRecordBuilder.h): a full name over this is refused.
MAX_FULL_NAME_BYTES = 242


def full_name(machine, stream):
    return f"{machine} ({stream})"


def utf8(text):
    return text.encode("utf-8")


def cut_inside_a_character(text, size):
    """Whether the first size bytes of text end inside a UTF-8 character."""
    try:
        utf8(text)[:size].decode("utf-8")
        return False
    except UnicodeDecodeError:
        return True


class LongNamesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="lumbrel-names-")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for pipe in (process.stdout, process.stderr):
                if pipe is not None:
                    pipe.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def environment(self, machine=None, extra=None):
        env = {os.fsencode(k): os.fsencode(v) for k, v in os.environ.items()}
        for key, value in {**(extra or {}),
                           **({"LUMBREL_MACHINE_NAME": machine} if machine else {})}.items():
            env[utf8(key)] = utf8(value)
        return env

    def spawn(self, command, machine=None, extra=None, stderr=subprocess.DEVNULL):
        process = subprocess.Popen(
            [utf8(part) for part in command], stdout=subprocess.PIPE, stderr=stderr,
            env=self.environment(machine, extra), encoding="utf-8")
        self.processes.append(process)
        return process

    def tone(self, machine, stream, channels=2):
        return self.spawn([TONE, "--name", stream, "--channels", str(channels),
                           "--signal", "count"], machine)

    def run_tool(self, command, timeout, machine=None):
        return subprocess.run([utf8(part) for part in command], capture_output=True,
                              env=self.environment(machine), encoding="utf-8",
                              timeout=timeout)

    def listed(self, seconds=3):
        """The full names a second process lists, one per line, exactly as printed."""
        listing = self.run_tool([RECORD, "--list", "--seconds", str(seconds)], 60)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        return listing.stdout.splitlines()

    def record(self, name, seconds):
        """(JSON summary, channels, per-channel samples) of a recording of name. The
        recordings are checked sample for sample and for no dropout over their whole length:
        the recorder holds a fixed reserve (the automatic one may resample while it settles,
        or break once at a stall of this machine), as does the engine (EXACT)."""
        out = os.path.join(self.folder, f"take-{len(os.listdir(self.folder))}.wav")
        recording = self.run_tool([RECORD, "--source", name, "--seconds", str(seconds),
                                   "--out", out, "--latency", EXACT_MS], seconds + 60)
        self.assertEqual(recording.returncode, 0, recording.stderr)
        summary = json.loads(recording.stdout.strip().splitlines()[-1])
        channels, rate, samples = read_float_wav(out)
        self.assertEqual(rate, 48000)
        return summary, channels, samples

    def assert_counting(self, what, samples, channel_of_source, minimum_frames):
        """Every recorded channel carries its source channel's counting signal, unbroken,
        from the first sample of audio on (found on the channel of the highest source
        channel, whose count is never 0)."""
        probe = max(range(len(channel_of_source)), key=lambda c: channel_of_source[c])
        start = next((i for i, value in enumerate(samples[probe]) if value != 0.0), None)
        self.assertIsNotNone(start, f"{what}: no audio")
        self.assertGreaterEqual(len(samples[probe]) - start, minimum_frames,
                                f"{what}: too short")
        for channel, source in enumerate(channel_of_source):
            errors = counting_errors(samples[channel], source, start)
            around = [samples[channel][max(0, i - 3):i + 3] for i in errors[:3]]
            self.assertEqual(errors, [], f"{what}: channel {channel} breaks its sequence: {around}")
        return start

    def test_every_full_name_is_listed_exactly_and_recorded_bit_exact_by_it(self):
        for machine, stream in NAME_TABLE:
            self.assertLessEqual(len(utf8(machine)), 63)
        self.assertEqual(len(utf8(MACHINE_63)), 63)
        self.assertEqual(len(STREAM_40), 40)
        for machine, stream in NAME_TABLE[3:5]:
            self.assertTrue(cut_inside_a_character(full_name(machine, stream), 63), stream)

        for machine, stream in NAME_TABLE:
            self.tone(machine, stream)
        names = [full_name(machine, stream) for machine, stream in NAME_TABLE]
        listing = self.listed()
        for name in names:
            self.assertIn(name, listing, f"not listed exactly: {listing}")
        self.assertEqual(len(listing), len(names), f"listed under other names too: {listing}")

        for name in names:
            summary, channels, samples = self.record(name, RECORD_SECONDS)
            print(f"{name}: {summary['frames']} frames, dropouts {summary['dropouts']}")
            self.assertEqual(channels, 2, name)
            start = self.assert_counting(name, samples, (0, 1), 48000)
            # Both channels at the same instant: channel 1 counts 1048576 above channel 0.
            self.assertEqual(samples[1][start] - samples[0][start], 1048576.0, name)
            self.assertEqual(summary["dropouts"], 0, name)

    def test_two_full_names_sharing_63_bytes_are_listed_apart_and_each_routes_its_own(self):
        first = "Front of House Main Left Right Stereo Bus"
        second = "Front of House Main Left Right Stereo Bux"
        first_name, second_name = full_name(MACHINE_28, first), full_name(MACHINE_28, second)
        self.assertEqual(utf8(first_name)[:63], utf8(second_name)[:63])
        self.tone(MACHINE_28, first, 2)
        self.tone(MACHINE_28, second, 4)

        # One engine sender whose first channel carries the first source's channel 2 and
        # whose second carries the second source's channel 4 (file numbering).
        data_home = os.path.join(self.folder, "data")
        config = os.path.join(data_home, "Tervane", "Lumbrel")
        os.makedirs(config)
        routing = [{"senderName": "Shared Prefix Out", "senderChannelMappings": [
            {"sourceName": first_name, "sourceChannel": 2},
            {"sourceName": second_name, "sourceChannel": 4}]}]
        with open(os.path.join(config, "sendersChannelMappings.lumbc"), "w",
                  encoding="utf-8") as file:
            json.dump(routing, file, ensure_ascii=False)
        engine = self.spawn([ENGINE], "ENGINE-HOST",
                            {**SOFTWARE_CLOCK, **EXACT, "XDG_DATA_HOME": data_home})
        output = Lines(engine)
        self.assertIsNotNone(output.first("engine ready", 30), "the engine did not start")
        # Each name resolves to its own source: the channel counts tell them apart.
        self.assertIsNotNone(output.first(f"source channels: {first_name} 2", 30))
        self.assertIsNotNone(output.first(f"source channels: {second_name} 4", 30))

        listing = self.listed()
        self.assertIn(first_name, listing)
        self.assertIn(second_name, listing)
        for name, channels in ((first_name, 2), (second_name, 4)):
            summary, recorded, samples = self.record(name, RECORD_SECONDS)
            self.assertEqual(recorded, channels, name)
            self.assert_counting(name, samples, tuple(range(channels)), 48000)

        summary, channels, samples = self.record("ENGINE-HOST (Shared Prefix Out)",
                                                 RECORD_SECONDS + 3)
        print("routed:", summary)
        self.assertEqual(channels, 2)
        # The two sources run on clocks of their own, so each channel is checked on its own.
        for channel, source in ((0, 1), (1, 3)):
            start = next(i for i, value in enumerate(samples[channel]) if value != 0.0)
            self.assertGreaterEqual(len(samples[channel]) - start, 4 * 48000)
            errors = counting_errors(samples[channel], source, start)
            around = [samples[channel][max(0, i - 3):i + 3] for i in errors[:3]]
            self.assertEqual(errors, [], f"routed channel {channel} breaks its sequence: {around}")
        self.assertEqual(summary["dropouts"], 0)
        engine.send_signal(signal.SIGTERM)
        self.assertEqual(engine.wait(30), 0)

    def test_a_name_that_cannot_be_published_whole_is_refused_and_published_as_nothing(self):
        # A full name one byte over the limit, from a 63-byte machine name.
        stream = "x" * (MAX_FULL_NAME_BYTES + 1 - 63 - 3)
        refused = self.run_tool([TONE, "--name", stream, "--channels", "1", "--seconds", "5"],
                                30, MACHINE_63)
        self.assertEqual(refused.returncode, 1)
        self.assertIn(f'cannot publish "{stream}"', refused.stderr)
        self.assertIn(f"takes {MAX_FULL_NAME_BYTES + 1} bytes of UTF-8", refused.stderr)
        # At the limit exactly it is published, whole.
        self.tone(MACHINE_63, stream[:-1])
        self.assertEqual(self.listed(), [full_name(MACHINE_63, stream[:-1])])

        # The engine on a machine of a long name: a mapping file whose sender it cannot
        # publish is rejected with the reason (kept aside, as any rejected file), and the
        # engine starts with its default senders instead, each published whole.
        machine = "M" * 200
        data_home = os.path.join(self.folder, "data")
        config = os.path.join(data_home, "Tervane", "Lumbrel")
        os.makedirs(config)
        path = os.path.join(config, "sendersChannelMappings.lumbc")
        with open(path, "w", encoding="utf-8") as file:
            json.dump([{"senderName": STREAM_40, "senderChannelMappings": [
                {"sourceName": "", "sourceChannel": 0}]}], file)
        engine = self.spawn([ENGINE], machine, {**SOFTWARE_CLOCK, **EXACT, "XDG_DATA_HOME": data_home},
                            stderr=subprocess.PIPE)
        output = Lines(engine)
        self.assertIsNotNone(output.first("engine ready", 30), "the engine did not start")
        listing = self.listed()
        for default in ("LUMB Sender 1", "LUMB Sender 2", "LUMB Sender 3"):
            self.assertIn(full_name(machine, default), listing)
        self.assertFalse([name for name in listing if STREAM_40[:20] in name],
                         f"the refused sender was published: {listing}")
        engine.send_signal(signal.SIGTERM)
        self.assertEqual(engine.wait(30), 0)
        log = engine.stderr.read()
        self.assertIn("the default mapping file was rejected", log)
        self.assertIn(f'the full name "{full_name(machine, STREAM_40)}" cannot be published', log)
        self.assertTrue(os.path.exists(path + ".rejected"))


if __name__ == "__main__":
    unittest.main()
