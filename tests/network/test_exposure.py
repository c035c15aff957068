"""A sender's exposure to misbehaving receivers, across processes: a test source
(lumbrel-tone), processes that open hundreds of connections to it and never read or never
speak (stalled_peers.py), and recorders (lumbrel-record) that must get their audio
bit-exact meanwhile. The sender's resident memory is watched throughout.

Run by ctest inside the test command's private network namespace, with the executables'
paths in LUMBREL_TONE and LUMBREL_RECORD.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import EXACT_MS, Lines, counting_errors, full_name, read_float_wav

TONE = os.environ["LUMBREL_TONE"]
RECORD = os.environ["LUMBREL_RECORD"]
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stalled_peers.py")

# The sender's limits (model/TransportLimits.h).
MAX_RECEIVERS = 64
MAX_PENDING = 16
HELLO_TIMEOUT = 3.0
STALLED_TIMEOUT = 4.0
DISPLACE_AFTER = 1.0
REFUSED_TOO_MANY_RECEIVERS, REFUSED_TOO_MANY_PENDING, NO_HELLO = 1, 2, 3

# What the sender may grow by under any number of stalled receivers: a second of its audio
# for them (1.5 MB at 8 channels), half a second handed to the network thread, and the
# message each receiver is in (measured: 2.4 MiB). Before the limits, 147 stalled receivers
# grew it by about 800 MiB.
RESIDENT_BOUND_MIB = 16


def resident_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ResidentWatch:
    """Samples a process's resident memory every 50 ms until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.largest = resident_kib(pid)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                self.largest = max(self.largest, resident_kib(self.pid))
            except OSError:
                return
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.largest


class ExposureTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="lumbrel-exposure-")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            if process.stdout is not None:
                process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def spawn(self, command):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True)
        self.processes.append(process)
        return process

    def start_tone(self, name, channels):
        """A counting tone that reports its connection counts; returns it, its port and
        its output lines."""
        tone = self.spawn([TONE, "--name", name, "--channels", str(channels), "--signal",
                           "count", "--report-connections"])
        start = json.loads(tone.stdout.readline())
        return tone, start["port"], Lines(tone)

    def stop_tone(self, tone, lines):
        """Stops the tone; its last connection counts."""
        tone.send_signal(signal.SIGTERM)
        self.assertEqual(tone.wait(30), 0)
        lines.thread.join(10)
        with lines.lock:
            return json.loads(lines.lines[-1][1])["connections"]

    def peers(self, port, count, seconds, hello=True):
        command = [sys.executable, PEERS, "--port", str(port), "--count", str(count),
                   "--seconds", str(seconds)]
        return self.spawn(command + ([] if hello else ["--no-hello"]))

    def record(self, source, seconds, latency="200"):
        # Checked sample for sample and for no dropout over the whole recording: a fixed
        # reserve (the automatic one may resample while it settles, or break once at a stall
        # of this machine); 200 ms for a few seconds, EXACT_MS for a long or loaded window.
        out = os.path.join(self.folder, f"record-{len(self.processes)}.wav")
        return self.spawn([RECORD, "--source", source, "--seconds", str(seconds), "--out", out,
                           "--latency", latency]), out

    def recording(self, process, out, timeout=120):
        """The recorder's summary and its file's samples, checked to be the counting signal
        bit-exact on every channel from the first sample that arrived."""
        stdout, _ = process.communicate(timeout=timeout)
        self.assertEqual(process.returncode, 0)
        summary = json.loads(stdout.strip().splitlines()[-1])
        channels, rate, samples = read_float_wav(out)
        self.assertEqual(rate, 48000)
        start = next(i for i, value in enumerate(samples[0]) if value != 0.0)
        for channel in range(channels):
            errors = counting_errors(samples[channel], channel, start)
            self.assertEqual(errors, [], f"channel {channel} breaks its sequence: {summary}")
        return summary, len(samples[0]) - start

    @staticmethod
    def peer_records(process, timeout):
        stdout, _ = process.communicate(timeout=timeout)
        return json.loads(stdout.strip().splitlines()[-1])

    def test_hundreds_of_stalled_receivers_cost_a_bounded_memory_and_lock_nobody_out(self):
        source = full_name("Exposed Tone")
        tone, port, tone_lines = self.start_tone("Exposed Tone", 8)
        time.sleep(2.0)
        idle = resident_kib(tone.pid)
        watch = ResidentWatch(tone.pid)

        # A recorder that was there first, and keeps its audio through everything.
        # Both recorders hold EXACT_MS: four processes that flood the sender share this
        # machine's two cores with it and the recorders for 22 s.
        first, first_out = self.record(source, 30, EXACT_MS)
        self.assertIsNotNone(tone_lines.first('"receivers":1,', 30), "the recorder never came")

        # 600 connections from 4 processes, each saying Hello and never reading.
        hold = 22
        flood = [self.peers(port, 150, hold) for _ in range(4)]
        for process in flood:
            self.assertIn("opened", process.stdout.readline())
        # A recorder that comes while every place is held by a peer that does not read.
        late, late_out = self.record(source, 12, EXACT_MS)

        records = []
        for process in flood:
            records += self.peer_records(process, hold + 60)
        late_summary, late_frames = self.recording(late, late_out)
        first_summary, first_frames = self.recording(first, first_out)
        largest = watch.stop()
        counts = self.stop_tone(tone, tone_lines)

        grown_mib = (largest - idle) / 1024
        refused = [r for r in records if r["outcome"] == "refused"]
        served = [r for r in records if r["outcome"] == "receiver"]
        print(f"\nidle {idle / 1024:.1f} MiB, largest {largest / 1024:.1f} MiB "
              f"(+{grown_mib:.1f}); {len(served)} served, {len(refused)} refused, slowest "
              f"refusal {max(r['outcomeSeconds'] for r in refused):.3f} s; resets after "
              f"{min(r['resetSeconds'] or 0 for r in served):.1f} to "
              f"{max(r['resetSeconds'] or 0 for r in served):.1f} s; counts {counts}; "
              f"late recorder: audio {late_summary['firstBlock'] * 512 / 48000:.2f} s after its "
              f"start (finding the source included), {late_summary['connection']}")

        self.assertLess(grown_mib, RESIDENT_BOUND_MIB)
        # Every connection was taken, then served or refused with the reason: none hangs.
        self.assertTrue(all(r["connected"] for r in records), "a connect timed out")
        self.assertEqual(len(served) + len(refused), len(records))
        self.assertLessEqual(len(served), MAX_RECEIVERS)
        self.assertGreaterEqual(len(refused), len(records) - MAX_RECEIVERS)
        for r in refused:
            self.assertIn(r["reason"], (REFUSED_TOO_MANY_RECEIVERS, REFUSED_TOO_MANY_PENDING))
            self.assertIsNotNone(r["closedSeconds"], "a refused connection was left open")
            self.assertLess(r["outcomeSeconds"], HELLO_TIMEOUT, "a refusal waited")
        # Each stalled receiver was dropped in its time (then reset, as it never read its
        # Refusal), none before it had been idle a while.
        for r in served:
            self.assertIsNotNone(r["resetSeconds"], "a stalled receiver was kept")
            self.assertGreaterEqual(r["resetSeconds"], DISPLACE_AFTER)
        self.assertEqual(counts["droppedNotReading"], len(served))
        self.assertEqual(counts["refusedTooManyReceivers"] + counts["refusedTooManyPending"],
                         len(refused) + late_summary["connection"]["refused"])
        # Both recorders got their audio bit-exact; the late one got in.
        self.assertEqual(first_summary["connection"]["connections"], 1)
        self.assertEqual(first_summary["connection"]["dropped"], 0)
        self.assertEqual(late_summary["connection"]["dropped"], 0)
        self.assertEqual(first_summary["dropouts"], 0)
        self.assertGreater(first_frames, 25 * 48000)
        self.assertGreater(late_frames, 3 * 48000)
        self.assertEqual(late_summary["dropouts"], 0)

    def test_half_open_connections_hit_their_own_limit_and_time_out(self):
        source = full_name("Half Open Tone")
        tone, port, tone_lines = self.start_tone("Half Open Tone", 2)
        silent = self.peers(port, 40, HELLO_TIMEOUT + 5, hello=False)
        self.assertIn("opened", silent.stdout.readline())
        recorder, out = self.record(source, 4)

        records = self.peer_records(silent, 60)
        summary, frames = self.recording(recorder, out)
        counts = self.stop_tone(tone, tone_lines)
        at_once = [r for r in records if r["reason"] == REFUSED_TOO_MANY_PENDING]
        timed_out = [r for r in records if r["reason"] == NO_HELLO]
        print(f"\n{len(at_once)} refused at once, {len(timed_out)} closed without a Hello after "
              f"{min(r['outcomeSeconds'] for r in timed_out):.2f} to "
              f"{max(r['outcomeSeconds'] for r in timed_out):.2f} s; counts {counts}")

        self.assertTrue(all(r["outcome"] == "refused" for r in records), "a connection hangs")
        self.assertEqual(len(at_once) + len(timed_out), len(records))
        # Those beyond the limit at once; those held until their time (or until they had
        # waited a second and a newcomer needed the place).
        self.assertGreaterEqual(len(timed_out), MAX_PENDING)
        for r in at_once:
            self.assertLess(r["outcomeSeconds"], DISPLACE_AFTER)
        for r in timed_out:
            self.assertGreaterEqual(r["outcomeSeconds"], DISPLACE_AFTER)
            self.assertLess(r["outcomeSeconds"], HELLO_TIMEOUT + 3)
        self.assertTrue(all(r["closedSeconds"] is not None for r in records))
        self.assertEqual(counts["refusedTooManyPending"], len(at_once))
        self.assertEqual(counts["droppedNoHello"], len(timed_out))
        # A receiver says Hello at once, and gets in whatever the silent ones do.
        self.assertEqual(summary["connection"]["refused"], 0)
        self.assertGreater(frames, 2 * 48000)

    def test_a_recorder_that_stops_reading_is_dropped_hears_why_and_comes_back(self):
        source = full_name("Patient Tone")
        tone, _, tone_lines = self.start_tone("Patient Tone", 8)
        recorder, out = self.record(source, 12)
        self.assertIsNotNone(tone_lines.first('"receivers":1,', 30), "the recorder never came")
        time.sleep(2.0)
        recorder.send_signal(signal.SIGSTOP)
        # The system's buffers fill first, then the sender waits its time.
        dropped = tone_lines.first('"droppedNotReading":1,', 60)
        recorder.send_signal(signal.SIGCONT)
        self.assertIsNotNone(dropped, "the stalled recorder was never dropped")

        stdout, _ = recorder.communicate(timeout=120)
        summary = json.loads(stdout.strip().splitlines()[-1])
        counts = self.stop_tone(tone, tone_lines)
        print("\nrecorder:", summary["connection"], "tone:", counts)
        connection = summary["connection"]
        self.assertEqual(connection["dropped"], 1)
        self.assertTrue(connection["droppedReason"].startswith("not reading: took no audio for"),
                        connection["droppedReason"])
        self.assertEqual(connection["connections"], 2, "it came back")
        self.assertEqual(connection["refused"], 0)
        # Bit-exact before the stall, each channel's own audio throughout, and audio again
        # at the end. (What the frame synchroniser makes of the stale second it is handed at
        # the resumption, and of the jump to the new connection's audio, is its own affair.)
        channels, _, samples = read_float_wav(out)
        start = next(i for i, value in enumerate(samples[0]) if value != 0.0)
        for channel in range(channels):
            before_stall = samples[channel][:start + 48000]
            self.assertEqual(counting_errors(before_stall, channel, start), [])
            base = channel * 1048576
            self.assertTrue(all(base <= value < base + 1048576
                                for value in samples[channel][start:] if value != 0.0),
                            f"channel {channel} carries another channel's samples")
            self.assertTrue(all(value != 0.0 for value in samples[channel][-48000:]),
                            f"channel {channel} did not come back")


if __name__ == "__main__":
    unittest.main()
