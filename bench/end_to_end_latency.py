#!/usr/bin/env python3
"""Latency from a source to a recorder through the routing engine, each its own process:
lumbrel-tone (counting signal) -> lumbrel_engine_host (software clock) -> lumbrel-record.

Every sample of the counting signal is numbered, and the tone and the recorder both print
when (on the machine's shared monotonic clock) their sample 0 left and their block 0 was
captured, so each recorded sample tells how long it took. Run on demand, inside a private
network namespace, after building:

  unshare -rn sh -c 'ip link set lo up; ip link set lo multicast on; \
      ip route add 224.0.0.0/4 dev lo; python3 bench/end_to_end_latency.py build'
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
os.environ.setdefault("LUMBREL_TONE", os.path.join(build, "lumbrel-tone"))
os.environ.setdefault("LUMBREL_RECORD", os.path.join(build, "lumbrel-record"))
os.environ.setdefault("LUMBREL_ENGINE_HOST",
                      os.path.join(build, "tests", "network", "lumbrel_engine_host"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "network"))
from test_network import read_float_wav  # noqa: E402

HOST = socket.gethostname().split(".")[0].upper()
RATE = 48000
SECONDS = 12


def main():
    folder = tempfile.mkdtemp(prefix="lumbrel-latency-")
    data = os.path.join(folder, "data", "Tervane", "Lumbrel")
    os.makedirs(data)
    source = f"{HOST} (Latency Tone)"
    with open(os.path.join(data, "sendersChannelMappings.lumbc"), "w", encoding="utf-8") as f:
        json.dump([{"senderName": "Latency Out",
                    "senderChannelMappings": [{"sourceName": source, "sourceChannel": 3}]}], f)
    env = {**os.environ, "XDG_DATA_HOME": os.path.join(folder, "data"),
           "JACK_DEFAULT_SERVER": "lumbrel-no-server", "JACK_NO_START_SERVER": "1"}
    tone = subprocess.Popen([os.environ["LUMBREL_TONE"], "--name", "Latency Tone",
                             "--channels", "4", "--signal", "count", "--block", "480"],
                            stdout=subprocess.PIPE, text=True)
    tone_start = json.loads(tone.stdout.readline())["startNanoseconds"]
    engine = subprocess.Popen([os.environ["LUMBREL_ENGINE_HOST"]], env=env,
                              stdout=subprocess.DEVNULL)
    try:
        time.sleep(4)  # discovery and the start of sending
        out = os.path.join(folder, "out.wav")
        result = subprocess.run([os.environ["LUMBREL_RECORD"], "--source",
                                 f"{HOST} (Latency Out)", "--seconds", str(SECONDS), "--out",
                                 out], capture_output=True, text=True, check=True)
        summary = json.loads(result.stdout.strip().splitlines()[-1])
        _, rate, samples = read_float_wav(out)
    finally:
        engine.terminate()
        tone.terminate()
        engine.wait()
        tone.wait()

    channel = samples[0]
    base = 2 * 1048576
    latencies = []
    for j in range(0, len(channel), 480):
        value = channel[j]
        if value == 0.0:
            continue
        sent = tone_start + (value - base) / RATE * 1e9
        captured = summary["startNanoseconds"] + (summary["firstBlock"] * 512 + j) / rate * 1e9
        latencies.append((captured - sent) / 1e6)
    print(f"recorded {summary['frames']} frames, dropouts {summary['dropouts']}")
    print(f"latency source -> engine -> recorder over {len(latencies)} points: "
          f"median {statistics.median(latencies):.1f} ms, "
          f"min {min(latencies):.1f} ms, max {max(latencies):.1f} ms")


if __name__ == "__main__":
    main()
