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
its first sample leaving (median and p99).

Run on demand, inside a private network namespace, after building lumbrel-tone,
lumbrel-record and engine_latency_bench:

  unshare -rn sh -c 'ip link set lo up; ip link set lo multicast on; \\
      ip route add 224.0.0.0/4 dev lo; python3 bench/end_to_end_latency.py build [SECONDS]'
"""

import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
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
from test_network import read_float_wav  # noqa: E402

HOST = socket.gethostname().split(".")[0].upper()
RATE = 48000
SOURCE_CHANNEL = 3  # from 1, as in the mapping file


def run(latency):
    """One run at a receive reserve ("auto" or milliseconds): the two-hop latencies of the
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
    try:
        time.sleep(4)  # discovery and the start of sending
        out = os.path.join(folder, "out.wav")
        result = subprocess.run([RECORD, "--source", f"{HOST} (Latency Out)", "--seconds",
                                 str(SECONDS), "--out", out, "--latency", latency],
                                capture_output=True, text=True, check=True)
        summary = json.loads(result.stdout.strip().splitlines()[-1])
        _, rate, samples = read_float_wav(out)
    finally:
        engine.terminate()
        tone.terminate()
        engine_out, _ = engine.communicate(timeout=60)
        tone.wait()
    engine_figures = json.loads(
        [line for line in engine_out.splitlines() if line.startswith("{")][-1])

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
    for latency in ("auto", "20"):
        latencies, summary, engine = run(latency)
        label = "automatic" if latency == "auto" else f"fixed {latency} ms"
        print(f"reserve {label}: recorded {summary['frames']} frames; dropouts: recorder "
              f"{summary['underruns']} ({summary['dropouts']} samples), engine "
              f"{engine['underruns']}; reserve at the end: engine "
              f"{engine['reserveMilliseconds']:.1f} ms, recorder "
              f"{summary['reserveMilliseconds']:.1f} ms")
        print(f"  two hops, tone -> engine -> recorder, over {len(latencies)} points: "
              f"median {statistics.median(latencies):.1f} ms, "
              f"min {min(latencies):.1f} ms, max {max(latencies):.1f} ms")
        print(f"  the engine alone, arrival -> sender frame leaving, over {engine['points']} "
              f"frames: median {engine['medianMs']:.1f} ms, p99 {engine['p99Ms']:.1f} ms, "
              f"min {engine['minMs']:.1f} ms, max {engine['maxMs']:.1f} ms")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
