"""A remote page without a browser: a WebSocket client (RFC 6455) that speaks Qt WebChannel's
protocol as qwebchannel.js does, for the remote page's tests. Standard library only.

    page = ChannelClient.open(port, token)          # handshake, token, init
    page.invoke("senderAdded", "Out", 2)            # a slot; returns its result
    page.connect_signal("routingUpdated")
    args = page.wait_signal("routingUpdated", lambda args: "Out" in args[0])
"""

import base64
import json
import os
import socket
import ssl
import struct
import time

# Qt WebChannel's message types (qwebchannel.js).
SIGNAL, PROPERTY_UPDATE, INIT, IDLE, DEBUG, INVOKE, CONNECT, DISCONNECT, SET_PROPERTY, RESPONSE = range(1, 11)


class HandshakeRefused(Exception):
    """The server answered the WebSocket's handshake with an HTTP status other than 101."""

    def __init__(self, status, response):
        super().__init__("HTTP %d: %s" % (status, response[:200]))
        self.status = status
        self.response = response


class Closed(Exception):
    """The server closed the WebSocket: its close code and reason."""

    def __init__(self, code, reason):
        super().__init__("closed %s: %s" % (code, reason))
        self.code = code
        self.reason = reason


def http_request(port, head, host="127.0.0.1", tls=None, timeout=10):
    """Sends a raw request head (and nothing more); returns (status, headers dict, body)."""
    with _connect(host, port, tls, timeout) as sock:
        sock.sendall(head.encode() if isinstance(head, str) else head)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head_bytes, _, body = data.partition(b"\r\n\r\n")
    lines = head_bytes.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def get(port, path, origin=None, host=None, tls=None, method="GET"):
    scheme = "https" if tls else "http"
    host = host or "127.0.0.1:%d" % port
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, path, host)
    if origin is not None:
        head += "Origin: %s\r\n" % origin
    return http_request(port, head + "\r\n", tls=tls)


def _connect(host, port, tls, timeout):
    sock = socket.create_connection((host, port), timeout=timeout)
    if tls is not None:
        sock = tls.wrap_socket(sock, server_hostname=host)
    return sock


class WebSocket:
    """One client WebSocket. Text frames are masked as a client's must be."""

    def __init__(self, port, origin="default", host="127.0.0.1", tls=None, timeout=10,
                 path="/webchannel"):
        scheme = "https" if tls else "http"
        if origin == "default":
            origin = "%s://%s:%d" % (scheme, host, port)
        self.sock = _connect(host, port, tls, timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n") % (path, host, port, key)
        if origin is not None:
            request += "Origin: %s\r\n" % origin
        self.sock.sendall((request + "\r\n").encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            response += chunk
        status_line = response.split(b"\r\n", 1)[0].decode("latin-1")
        status = int(status_line.split(" ")[1]) if " " in status_line else 0
        if status != 101:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                response += chunk
            self.sock.close()
            raise HandshakeRefused(status, response.decode("latin-1"))
        self.buffer = response.split(b"\r\n\r\n", 1)[1]
        self.closed = None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send_frame(self, opcode, payload):
        header = bytearray([0x80 | opcode])
        if len(payload) < 126:
            header.append(0x80 | len(payload))
        elif len(payload) < 65536:
            header.append(0x80 | 126)
            header += struct.pack(">H", len(payload))
        else:
            header.append(0x80 | 127)
            header += struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        header += mask
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes(header) + masked)

    def send_text(self, text):
        self.send_frame(0x1, text.encode())

    def send_json(self, value):
        self.send_text(json.dumps(value))

    def _recv_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed(self.closed[0] if self.closed else 1006, "connection cut")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def receive(self):
        """The next text message; raises Closed when the server closes."""
        message = b""
        while True:
            first, second = self._recv_exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._recv_exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._recv_exact(8))[0]
            payload = self._recv_exact(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                self.closed = (code, payload[2:].decode(errors="replace"))
                raise Closed(*self.closed)
            if opcode == 0x9:  # ping
                self.send_frame(0xA, payload)
                continue
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if first & 0x80:
                    return message.decode()

    def wait_closed(self, timeout=10):
        """(code, reason) of the server's close, after which the socket is closed; (None,
        None) when nothing closes in time."""
        self.sock.settimeout(timeout)
        try:
            while True:
                self.receive()
        except Closed as closed:
            self.close()
            return closed.code, closed.reason
        except socket.timeout:
            return None, None


class ChannelClient(WebSocket):
    """A page on the web channel: presents the token, then inits and works the object."""

    @classmethod
    def open(cls, port, token, object_name="qmlWrapper", **kwargs):
        """A page admitted with token and its channel initialised, as the routing page does it:
        the token, the grant, then the channel."""
        page = cls(port, **kwargs)
        page.send_json({"token": token})
        grant = json.loads(page.receive())
        if grant != {"access": "granted"}:
            raise AssertionError("not granted: %r" % grant)
        page.init(object_name)
        return page

    def __init__(self, port, **kwargs):
        super().__init__(port, **kwargs)
        self.next_id = 1
        self.signals = []  # (name, args) in arrival order
        self.object_name = None
        self.methods = {}
        self.signal_indices = {}

    def _request(self, message):
        request_id = self.next_id
        self.next_id += 1
        message["id"] = request_id
        self.send_json(message)
        while True:
            reply = json.loads(self.receive())
            if reply.get("type") == RESPONSE and reply.get("id") == request_id:
                return reply.get("data")
            self._keep(reply)

    def _keep(self, message):
        if message.get("type") == SIGNAL and message.get("object") == self.object_name:
            names = [name for name, index in self.signal_indices.items() if index == message["signal"]]
            self.signals.append((names[0] if names else message["signal"], message.get("args", [])))
        elif message.get("type") == PROPERTY_UPDATE:
            self.send_json({"type": IDLE})

    def init(self, object_name):
        self.object_name = object_name
        objects = self._request({"type": INIT})
        info = objects[object_name]
        self.methods = {name: index for name, index in info["methods"]}
        self.signal_indices = {name: index for name, index in info["signals"]}
        self.properties = {entry[1]: entry[3] for entry in info["properties"]}
        self.send_json({"type": IDLE})
        return info

    def invoke(self, name, *args):
        return self._request({"type": INVOKE, "object": self.object_name,
                              "method": self.methods[name], "args": list(args)})

    def send_invoke(self, name, *args):
        """Sends an invocation of a method, or of a signal (which the server must refuse),
        without waiting for an answer."""
        index = self.methods.get(name, self.signal_indices.get(name))
        self.send_json({"type": INVOKE, "object": self.object_name, "method": index,
                        "args": list(args), "id": 0})

    def connect_signal(self, name):
        self.send_json({"type": CONNECT, "object": self.object_name,
                        "signal": self.signal_indices[name]})

    def wait_signal(self, name, predicate=lambda args: True, timeout=30):
        """The arguments of the first signal of this name (already received or to come) that
        satisfies predicate; None when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            for index, (signal, args) in enumerate(self.signals):
                if signal == name and predicate(args):
                    del self.signals[:index + 1]
                    return args
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                self._keep(json.loads(self.receive()))
            except socket.timeout:
                return None
            finally:
                self.sock.settimeout(30)


def tls_context_trusting(certificate_file):
    context = ssl.create_default_context(cafile=certificate_file)
    context.check_hostname = False
    return context
