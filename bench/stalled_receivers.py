#!/usr/bin/env python3
"""Resident memory of a sender under stalled receivers: a lumbrel-tone of CHANNELS channels
and PROCESSES processes that open CONNECTIONS TCP connections to it in all, each sending a
valid Hello and never reading (tests/network/stalled_peers.py). Prints the tone's resident
memory when idle and at its largest while the connections are held, what the system's TCP
buffers grew by (both ends of every loopback connection), and what became of the
connections (receivers, refused and why, connects that timed out, resets).

Run it inside a private network namespace (see README.md), with a built tone:

    python3 bench/stalled_receivers.py build/lumbrel-tone --channels 8 --connections 147
    python3 bench/stalled_receivers.py build/lumbrel-tone --channels 8 --connections 600 --processes 4
"""

import argparse
import collections
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "tests", "network", "stalled_peers.py")


def resident_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tcp_memory_kib():
    """What the system's TCP buffers hold, all sockets together (both ends of loopback)."""
    with open("/proc/net/sockstat", encoding="ascii") as sockstat:
        for line in sockstat:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return 0


def listening_port(pid):
    """The TCP port a process listens on, from /proc (for tones that do not print it)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table, encoding="ascii") as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    return int(fields[1].split(":")[1], 16)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tone")
    parser.add_argument("--channels", type=int, default=8)
    parser.add_argument("--connections", type=int, default=147)
    parser.add_argument("--processes", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=20.0)
    options = parser.parse_args()

    tone = subprocess.Popen([options.tone, "--name", "Stalled Bench", "--channels",
                             str(options.channels), "--signal", "count"],
                            stdout=subprocess.PIPE, text=True)
    try:
        start = json.loads(tone.stdout.readline())
        port = start.get("port")
        deadline = time.monotonic() + 10
        while port is None and time.monotonic() < deadline:
            port = listening_port(tone.pid)
            time.sleep(0.1)
        time.sleep(2.0)
        idle = resident_kib(tone.pid)

        share = [options.connections // options.processes + (i < options.connections % options.processes)
                 for i in range(options.processes)]
        peers = [subprocess.Popen([sys.executable, PEERS, "--port", str(port), "--count", str(n),
                                   "--seconds", str(options.seconds)],
                                  stdout=subprocess.PIPE, text=True) for n in share]
        largest = idle
        idle_tcp = tcp_memory_kib()
        largest_tcp = idle_tcp
        timeline = []
        started = time.monotonic()
        while any(peer.poll() is None for peer in peers):
            rss = resident_kib(tone.pid)
            largest = max(largest, rss)
            largest_tcp = max(largest_tcp, tcp_memory_kib())
            timeline.append((round(time.monotonic() - started, 1), rss))
            time.sleep(0.2)
        records = []
        for peer in peers:
            lines = peer.stdout.read().strip().splitlines()
            records += json.loads(lines[-1])
        after = resident_kib(tone.pid)
    finally:
        tone.terminate()
        tone.wait(10)

    outcomes = collections.Counter(r["outcome"] if r["connected"] else "connect timed out"
                                   for r in records)
    reasons = collections.Counter(r["text"] for r in records if r["outcome"] == "refused")
    resets = sorted(r["resetSeconds"] for r in records if r["resetSeconds"] is not None)
    refusal_times = sorted(r["outcomeSeconds"] for r in records if r["outcome"] == "refused")
    print(json.dumps({
        "channels": options.channels, "connections": options.connections,
        "processes": options.processes, "idleMiB": round(idle / 1024, 1),
        "largestMiB": round(largest / 1024, 1), "aboveIdleMiB": round((largest - idle) / 1024, 1),
        "afterMiB": round(after / 1024, 1),
        "tcpBuffersAboveIdleMiB": round((largest_tcp - idle_tcp) / 1024, 1),
        "outcomes": dict(outcomes),
        "refusalReasons": dict(reasons),
        "slowestRefusalSeconds": round(refusal_times[-1], 3) if refusal_times else None,
        "resets": len(resets),
        "firstResetSeconds": round(resets[0], 1) if resets else None,
        "lastResetSeconds": round(resets[-1], 1) if resets else None,
        "rssTimelineKiB": timeline[::10],
    }))


if __name__ == "__main__":
    main()
