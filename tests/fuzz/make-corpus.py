#!/usr/bin/env python3
"""Writes the fuzzers' seed inputs into tests/fuzz/corpus/<Target>/: for each parser a few
inputs it accepts and a few it must reject, so that fuzzing starts from the formats'
real shapes. Run it again after a format changes; the files are kept in the repository."""

import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- audio wire format: 12-byte header, then the payload
def wire(kind, payload, magic=b"LMBA", version=1):
    return magic + struct.pack(">BBHI", version, kind, 0, len(payload)) + payload


def audio(rate, channels, samples, sequence=0, floats=None):
    prefix = struct.pack(">IHHIqQ", rate, channels, 0, samples, 16000000000000000, sequence)
    if floats is None:
        floats = [((i % 17) - 8) / 8.0 for i in range(channels * samples)]
    return wire(2, prefix + struct.pack("<%df" % len(floats), *floats))


hello = wire(1, struct.pack(">H", 1) + "HOST (Mix) – Bühne".encode())
put("FuzzAudioWire", "valid-hello", hello)
put("FuzzAudioWire", "valid-keepalive", wire(3, b""))
put("FuzzAudioWire", "valid-stereo-frame", audio(48000, 2, 16))
put("FuzzAudioWire", "valid-stream", hello + audio(48000, 1, 8, 0) + wire(3, b"") + audio(44100, 4, 4, 1))
put("FuzzAudioWire", "broken-magic", wire(3, b"", magic=b"LMBX"))
put("FuzzAudioWire", "broken-version", wire(3, b"", version=9))
put("FuzzAudioWire", "broken-truncated-frame", audio(48000, 2, 16)[:-5])
put("FuzzAudioWire", "broken-count-mismatch",
    wire(2, struct.pack(">IHHIqQ", 48000, 8, 0, 512, 0, 0) + b"\0" * 64))
put("FuzzAudioWire", "broken-huge-length", b"LMBA" + struct.pack(">BBHI", 1, 2, 0, 0xFFFFFFFF))
put("FuzzAudioWire", "broken-zero-rate", audio(0, 1, 4))


def refusal(reason, limit, text):
    return wire(4, struct.pack(">HHI", reason, 0, limit) + text.encode())


put("FuzzAudioWire", "valid-refusal", refusal(1, 64, "the sender serves 64 receivers at most"))
put("FuzzAudioWire", "valid-refusal-unknown-reason", refusal(77, 0, ""))
put("FuzzAudioWire", "valid-stream-ending-in-refusal",
    audio(48000, 2, 8, 5) + wire(3, b"") + refusal(4, 4000, "took no audio for 4 s"))
put("FuzzAudioWire", "broken-refusal-short", wire(4, struct.pack(">HH", 1, 0)))
put("FuzzAudioWire", "broken-refusal-long", refusal(2, 16, "x" * 257))


# ---- multicast DNS messages
def name(*labels, pointer=None):
    out = b"".join(bytes([len(l)]) + l for l in (x.encode() for x in labels))
    return out + (struct.pack(">H", 0xC000 | pointer) if pointer is not None else b"\0")


def dns(flags, questions=(), answers=(), additional=()):
    head = struct.pack(">HHHHHH", 0, flags, len(questions), len(answers), 0, len(additional))
    return head + b"".join(questions) + b"".join(answers) + b"".join(additional)


def question(n, kind):
    return n + struct.pack(">HH", kind, 1)


def record(n, kind, data, ttl=120, cls=0x8001):
    return n + struct.pack(">HHIH", kind, cls, ttl, len(data)) + data


service = name("_ndi", "_tcp", "local")
instance = name("HOST (Mix)", "_ndi", "_tcp", "local")
put("FuzzDnsMessage", "valid-query", dns(0, [question(service, 12)]))
put("FuzzDnsMessage", "valid-enumeration",
    dns(0, [question(name("_services", "_dns-sd", "_udp", "local"), 12)]))
put("FuzzDnsMessage", "valid-announcement", dns(0x8400, answers=[
    record(service, 12, instance, cls=1),
    record(instance, 33, struct.pack(">HHH", 0, 0, 5961) + name("host", "local")),
    record(instance, 16, b"\x09txtvers=1"),
], additional=[record(name("host", "local"), 1, bytes([127, 0, 0, 1]))]))
put("FuzzDnsMessage", "valid-compressed", dns(0x8400, answers=[
    record(name("_ndi", "_tcp", "local"), 12, name("Stage", pointer=12), cls=1),
    record(name("Stage", pointer=12), 16, b"\0"),
]))
put("FuzzDnsMessage", "valid-goodbye", dns(0x8400, answers=[record(service, 12, instance, ttl=0, cls=1)]))
# A record whose data cannot be decoded costs only itself: here an A record of five bytes
# between two good records.
put("FuzzDnsMessage", "valid-undecodable-record", dns(0x8400, answers=[
    record(service, 12, instance, cls=1),
    record(name("host", "local"), 1, bytes([127, 0, 0, 1, 9])),
], additional=[record(name("host", "local"), 1, bytes([127, 0, 0, 1]))]))
# What python3-zeroconf 0.47.3 sent in answer to our question for _lumbrel-audio._tcp.local.
# about an instance it had registered before (captured on loopback): its NSEC record writes
# the window and the bitmap length in two bytes each; the PTR, SRV, TXT and A are sound.
put("FuzzDnsMessage", "valid-zeroconf-answer", bytes.fromhex(
    "0000840000000001000000040e5f6c756d6272656c2d617564696f045f746370056c6f63616c00000c"
    "0001000011940018154541524c4945522028507974686f6e205065657229c00c0d7a65726f636f6e66"
    "2d70656572c020002f800100001194000ac0490000000400000008c0310021800100000078000800"
    "000000afd5c049c0310010800100001194003309747874766572733d311273747265616d3d507974"
    "686f6e20506565720a6368616e6e656c733d320a726174653d3438303030c04900018001000000"
    "7800047f000001"))
put("FuzzDnsMessage", "broken-undecodable-then-cut", dns(0x8400, answers=[
    record(name("host", "local"), 1, bytes([127, 0, 0, 1, 9])),
    name("host", "local") + struct.pack(">HH", 1, 1),
]))
put("FuzzDnsMessage", "broken-pointer-loop", dns(0, [struct.pack(">H", 0xC00C) + struct.pack(">HH", 12, 1)]))
put("FuzzDnsMessage", "broken-short-header", b"\0\0\x84\0\0\x01")
put("FuzzDnsMessage", "broken-counts", struct.pack(">HHHHHH", 0, 0x8400, 0xFFFF, 0xFFFF, 0, 0))
put("FuzzDnsMessage", "broken-rdlength",
    dns(0x8400, answers=[service + struct.pack(">HHIH", 12, 1, 120, 0x4000) + b"\x01"]))
put("FuzzDnsMessage", "broken-label", dns(0, [b"\x50" + b"x" * 10 + b"\0" + struct.pack(">HH", 12, 1)]))


# ---- mapping files, as the application writes them and as they are mistyped
def mapping(senders, **dump):
    return json.dumps([{"senderChannelMappings": [{"sourceChannel": c, "sourceName": n} for c, n in channels],
                        "senderName": s} for s, channels in senders], ensure_ascii=False, **dump) + "\n"


put("FuzzMappingFile", "valid-empty", "[]\n")
put("FuzzMappingFile", "valid-defaults", mapping([("LUMB Sender 1", [(0, "")] * 4), ("LUMB Sender 2", [(0, "")] * 2),
                                                  ("LUMB Sender 3", [(0, "")] * 6)], indent=4, sort_keys=True))
put("FuzzMappingFile", "valid-routed", mapping([("Bühne \"1\"", [(3, "HOST (Mix)"), (0, ""), (1, "ÉCRAN (Voix)")]),
                                                ("Empty", [])], indent=4))
put("FuzzMappingFile", "valid-compact-extra-keys",
    '[{"senderName":"A","comment":{"x":[1,2,{"y":null}]},"senderChannelMappings":'
    '[{"sourceName":"\\u00e9\\ud83c\\udfb5","sourceChannel":-2147483647,"gain":1.5}]}]')
put("FuzzMappingFile", "broken-trailing", "[] []")
put("FuzzMappingFile", "broken-comment", "[] // saved")
put("FuzzMappingFile", "broken-missing-name", '[{"senderChannelMappings": []}]')
put("FuzzMappingFile", "broken-wrong-type", '[{"senderName": "A", "senderChannelMappings": [{"sourceName": "X", "sourceChannel": "1"}]}]')
put("FuzzMappingFile", "broken-range", '[{"senderName": "A", "senderChannelMappings": [{"sourceName": "X", "sourceChannel": 4294967296}]}]')
put("FuzzMappingFile", "broken-latin1", b'[{"senderName": "B\xfchne", "senderChannelMappings": []}]')
put("FuzzMappingFile", "broken-deep", "[" * 200 + "]" * 200)
put("FuzzMappingFile", "valid-longest-names", mapping([("N" * 40, [(1, "HOST (A)")]), ("\U0001F3A4" * 20, [])]))
put("FuzzMappingFile", "broken-long-name", mapping([("N" * 41, [(1, "HOST (A)")])]))
put("FuzzMappingFile", "broken-too-many-channels",
    mapping([("Wide", [(1, "HOST (A)")] * 65)]))
