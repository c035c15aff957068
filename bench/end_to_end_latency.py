#!/usr/bin/env python3
"""Latency from a source to a recorder through the routing engine, each its own process:
lumbrel-tone (counting signal) -> the routing engine (software clock) -> lumbrel-record,
once with the receive reserve automatic and once fixed at 20 ms (both the engine and the
recorder hold the reserve of the run).

Every sample of the counting signal is numbered, and the tone and the recorder both print
when (on the machine's shared monotonic clock) their sample 0 left and their block 0 was
captured, so each recorded sample tells how long it took: two hops, tone -> engine ->
recorder. The engine is engine_latency_bench, the engine host instrumented to time the
engine alone: from a source frame's arrival at the machine to the sender frame carrying
its first sample leaving (median and p99). The recording starts after 10 s of routing;
the dropouts and the engine's figures are those of the recording's time, and a thread of
this script notes how often the machine itself stalled meanwhile. A third run, automatic again, stops the tone
process for 120 ms twice, 15 s apart, as a stall of its machine would: the engine should
break once, at the first, and ride out the second.

Run on demand, inside a private network namespace, after building lumbrel-tone,
lumbrel-record and engine_latency_bench:

  unshare -rn sh -c 'ip link set lo up; ip link set lo multicast on; \\
      ip route add 224.0.0.0/4 dev lo; python3 bench/end_to_end_latency.py build [SECONDS]'
"""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 60
os.environ.setdefault("LUMBREL_TONE", os.path.join(build, "lumbrel-tone"))
os.environ.setdefault("LUMBREL_RECORD", os.path.join(build, "lumbrel-record"))
os.environ.setdefault("LUMBREL_ENGINE_HOST",
                      os.path.join(build, "tests", "network", "lumbrel_engine_host"))
TONE = os.environ["LUMBREL_TONE"]
RECORD = os.environ["LUMBREL_RECORD"]
ENGINE = os.environ.get("LUMBREL_ENGINE_BENCH", os.path.join(build, "engine_latency_bench"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "network"))
from harness import read_float_wav  # noqa: E402

HOST = socket.gethostname().split(".")[0].upper()
RATE = 48000
SOURCE_CHANNEL = 3  # from 1, as in the mapping file
WARM_UP = 10  # seconds of routing before the recording starts


class StallWatch:
    """A thread that sleeps 10 ms at a time and notes how much later it wakes: the stalls
    of the machine while a run goes on."""

    def __init__(self):
        self.late = []
        self.running = True
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        due = time.monotonic()
        while self.running:
            due += 0.01
            time.sleep(max(0.0, due - time.monotonic()))
            late = time.monotonic() - due
            if late > 0.01:
                self.late.append(late)
                due = time.monotonic()

    def stop(self):
        self.running = False
        self.thread.join()
        return len(self.late), max(self.late, default=0.0)


def stall(process, seconds):
    """Stops a process for a while, as a stall of its machine would."""
    process.send_signal(signal.SIGSTOP)
    time.sleep(seconds)
    process.send_signal(signal.SIGCONT)


def run(latency, stalls=()):
    """One run at a receive reserve ("auto" or milliseconds), the tone stopped for 120 ms
    at each of stalls (seconds into the recording): the two-hop latencies of the
    recording, the recorder's summary and the engine's own figures."""
    folder = tempfile.mkdtemp(prefix="lumbrel-latency-")
    data = os.path.join(folder, "data", "Tervane", "Lumbrel")
    os.makedirs(data)
    source = f"{HOST} (Latency Tone)"
    with open(os.path.join(data, "sendersChannelMappings.lumbc"), "w", encoding="utf-8") as f:
        json.dump([{"senderName": "Latency Out",
                    "senderChannelMappings": [{"sourceName": source,
                                               "sourceChannel": SOURCE_CHANNEL}]}], f)
    env = {**os.environ, "XDG_DATA_HOME": os.path.join(folder, "data"),
           "JACK_DEFAULT_SERVER": "lumbrel-no-server", "JACK_NO_START_SERVER": "1"}
    tone = subprocess.Popen([TONE, "--name", "Latency Tone", "--channels", "4",
                             "--signal", "count", "--block", "480"],
                            stdout=subprocess.PIPE, text=True)
    tone_start = json.loads(tone.stdout.readline())["startNanoseconds"]
    engine = subprocess.Popen([ENGINE, "--source", source, "--channel", str(SOURCE_CHANNEL),
                               "--sender", "Latency Out", "--latency", latency],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    engine_lines = []
    reader = threading.Thread(target=lambda: engine_lines.extend(engine.stdout), daemon=True)
    reader.start()

    def engine_health():
        """The engine's source health now (it prints it on SIGUSR1)."""
        count = len(engine_lines)
        engine.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while len(engine_lines) == count and time.monotonic() < deadline:
            time.sleep(0.05)
        return json.loads(engine_lines[-1])

    try:
        time.sleep(WARM_UP)  # discovery, the start of sending, the reserve's first seconds
        health_before = engine_health()
        out = os.path.join(folder, "out.wav")
        recorder = subprocess.Popen([RECORD, "--source", f"{HOST} (Latency Out)", "--seconds",
                                     str(SECONDS), "--out", out, "--latency", latency],
                                    stdout=subprocess.PIPE, text=True)
        started = time.monotonic()
        watch = StallWatch()
        for at in stalls:
            time.sleep(max(0.0, started + at - time.monotonic()))
            stall(tone, 0.12)
        recorded, _ = recorder.communicate(timeout=SECONDS + 60)
        summary = json.loads(recorded.strip().splitlines()[-1])
        summary["stalls"] = watch.stop()
        health_after = engine_health()
        _, rate, samples = read_float_wav(out)
    finally:
        engine.terminate()
        tone.terminate()
        engine.wait(60)
        reader.join(10)
        tone.wait()
    engine_figures = json.loads(engine_lines[-1])
    engine_figures["underrunsWhileRecording"] = (health_after["underruns"] -
                                                 health_before["underruns"])
    engine_figures["dropoutsWhileRecording"] = (health_after["dropouts"] -
                                                health_before["dropouts"])

    channel = samples[0]
    base = (SOURCE_CHANNEL - 1) * 1048576
    latencies = []
    for j in range(0, len(channel), 480):
        value = channel[j]
        if value == 0.0:
            continue
        sent = tone_start + (value - base) / RATE * 1e9
        captured = summary["startNanoseconds"] + (summary["firstBlock"] * 512 + j) / rate * 1e9
        latencies.append((captured - sent) / 1e6)
    # The counting signal wraps every 2^20 samples (21.8 s): a sample's number says when it
    # was sent only within one period of the recording's.
    period = 1048576 / RATE * 1e3
    latencies = [value % period for value in latencies]
    return latencies, summary, engine_figures


def main():
    for latency, stalls in (("auto", ()), ("20", ()), ("auto", (20.0, 35.0))):
        latencies, summary, engine = run(latency, stalls)
        label = "automatic" if latency == "auto" else f"fixed {latency} ms"
        if stalls:
            label += f", the tone stopped for 120 ms at {stalls[0]:.0f} s and {stalls[1]:.0f} s"
        print(f"reserve {label}: recorded {summary['frames']} frames; dropouts while recording: "
              f"recorder {summary['breaks']} ({summary['dropouts']} samples of silence), engine "
              f"{engine['dropoutsWhileRecording']} ({engine['underrunsWhileRecording']} "
              f"underruns; {engine['underruns']} since it started); reserve at the end: engine "
              f"{engine['reserveMilliseconds']:.1f} ms, recorder "
              f"{summary['reserveMilliseconds']:.1f} ms")
        count, longest = summary["stalls"]
        print(f"  the machine stalled {count} times by more than 10 ms (a 10 ms sleep woke "
              f"that much late), the longest {longest * 1e3:.0f} ms; load average "
              f"{os.getloadavg()[0]:.1f}")
        print(f"  two hops, tone -> engine -> recorder, over {len(latencies)} points: "
              f"median {statistics.median(latencies):.1f} ms, "
              f"min {min(latencies):.1f} ms, max {max(latencies):.1f} ms")
        print(f"  the engine alone, arrival -> sender frame leaving, over {engine['points']} "
              f"frames: median {engine['medianMs']:.1f} ms, p99 {engine['p99Ms']:.1f} ms, "
              f"min {engine['minMs']:.1f} ms, max {engine['maxMs']:.1f} ms")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
