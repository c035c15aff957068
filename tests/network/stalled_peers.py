"""Misbehaving receivers of a sender's audio, for the exposure tests and the benchmark:
one process opens COUNT TCP connections to a sender's port, sends a valid Hello on each
(or nothing, with --no-hello) and then never reads. It only peeks at the first message of
each connection, to tell whether the sender took it as a receiver (audio or a keep-alive
came first) or refused it (a Refusal came first), and watches for the sender resetting a
connection it dropped. At the end it prints one JSON line: one record per connection.

    python3 stalled_peers.py --port PORT --count 150 --seconds 20 [--no-hello]

Each record: connected (the TCP connect finished within a second), connectSeconds,
outcome ("receiver", "refused", "closed" without a message, or null: nothing came),
outcomeSeconds (from the connect), reason and text of a refusal, resetSeconds (when the
sender reset the connection, from the connect) and closedSeconds (when the sender closed
it in order). Times are seconds of the monotonic clock.
"""

import argparse
import errno
import json
import socket
import struct
import time

MAGIC = b"LMBA"
HEADER = struct.Struct(">4sBBHI")
TYPE_AUDIO, TYPE_KEEPALIVE, TYPE_REFUSAL = 2, 3, 4


def hello(name):
    payload = struct.pack(">H", 1) + name.encode("utf-8")
    return HEADER.pack(MAGIC, 1, 1, 0, len(payload)) + payload


class Connection:
    def __init__(self, port, index, send_hello, receive_buffer):
        self.record = {"connected": False, "connectSeconds": None, "outcome": None,
                       "outcomeSeconds": None, "reason": None, "text": None,
                       "resetSeconds": None, "closedSeconds": None}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(1.0)
        started = time.monotonic()
        try:
            self.sock.connect(("127.0.0.1", port))
        except OSError:
            self.record["connectSeconds"] = time.monotonic() - started
            self.sock.close()
            self.sock = None
            return
        self.connected_at = time.monotonic()
        self.record["connected"] = True
        self.record["connectSeconds"] = self.connected_at - started
        if send_hello:
            try:
                self.sock.sendall(hello(f"stalled peer {index}"))
            except OSError:
                pass
        self.sock.setblocking(False)

    def look(self, now):
        """Peeks at what arrived on a receiver: never consumes its audio."""
        if self.sock is None:
            return
        record = self.record
        since = now - self.connected_at
        if record["outcome"] is None:
            try:
                data = self.sock.recv(HEADER.size + 1024, socket.MSG_PEEK)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if data == b"":
                record.update(outcome="closed", outcomeSeconds=since, closedSeconds=since)
                return
            if len(data) < HEADER.size:
                return
            magic, _, kind, _, length = HEADER.unpack_from(data)
            if magic == MAGIC and kind in (TYPE_AUDIO, TYPE_KEEPALIVE):
                record.update(outcome="receiver", outcomeSeconds=since)
            elif magic == MAGIC and kind == TYPE_REFUSAL and len(data) >= HEADER.size + length:
                reason, _, _ = struct.unpack_from(">HHI", data, HEADER.size)
                text = data[HEADER.size + 8:HEADER.size + length].decode("utf-8", "replace")
                record.update(outcome="refused", outcomeSeconds=since, reason=reason, text=text)
                # A refused connection is no receiver: its refusal is read away, so that
                # the end of the stream behind it shows.
                self.sock.recv(HEADER.size + length)
            return
        if record["resetSeconds"] is not None or record["closedSeconds"] is not None:
            return
        if record["outcome"] == "receiver":
            # Never read: only a reset shows.
            if self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == errno.ECONNRESET:
                record["resetSeconds"] = since
            return
        try:
            if self.sock.recv(1, socket.MSG_PEEK) == b"":
                record["closedSeconds"] = since
        except BlockingIOError:
            pass
        except OSError:
            record["resetSeconds"] = since


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--no-hello", action="store_true")
    parser.add_argument("--receive-buffer", type=int, default=0)
    options = parser.parse_args()

    connections = [Connection(options.port, i, not options.no_hello, options.receive_buffer)
                   for i in range(options.count)]
    print(json.dumps({"opened": sum(c.record["connected"] for c in connections)}), flush=True)
    deadline = time.monotonic() + options.seconds
    while time.monotonic() < deadline:
        now = time.monotonic()
        for connection in connections:
            connection.look(now)
        time.sleep(0.02)
    print(json.dumps([c.record for c in connections]), flush=True)


if __name__ == "__main__":
    main()
