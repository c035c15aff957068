"""Browses _lumbrel-audio._tcp.local. on loopback with python-zeroconf and waits for one
instance, then checks its port and TXT record.

usage: zeroconf_browse.py INSTANCE PORT KEY=VALUE... ; exit status 0 when found and equal.
INSTANCE "-" takes whichever instance carries every KEY=VALUE given (for an instance whose
label the caller does not know: a long name's shortened one).

Prints "found <label> ..." and, on a line of its own, "label <label>": the instance's
label as python-zeroconf decoded it, which must be UTF-8 of at most 63 bytes.
"""
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_lumbrel-audio._tcp.local."
TIMEOUT = 10.0
MAX_LABEL_BYTES = 63


def matches(info, port, expected_txt):
    """Why the resolved instance differs from what is expected, or None."""
    txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
    if info.port != port:
        return f"port {info.port}, expected {port}"
    for key, value in expected_txt.items():
        if txt.get(key) != value:
            return f"TXT {key}={txt.get(key)!r}, expected {value!r}"
    return None


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    instance, port = sys.argv[1], int(sys.argv[2])
    expected_txt = dict(arg.split("=", 1) for arg in sys.argv[3:])
    wanted = None if instance == "-" else f"{instance}.{SERVICE_TYPE}".lower()
    added = []
    lock = threading.Lock()
    seen = threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added and (wanted is None or name.lower() == wanted):
            with lock:
                added.append(name)
            seen.set()

    zc = Zeroconf(interfaces=["127.0.0.1"])
    try:
        ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
        if not seen.wait(TIMEOUT):
            print(f"not found: {instance}")
            return 1
        deadline = time.monotonic() + TIMEOUT
        why = "not resolved"
        while time.monotonic() < deadline:
            with lock:
                names = list(added)
            for name in names:
                info = zc.get_service_info(SERVICE_TYPE, name, timeout=2000)
                if info is None or not info.port or not info.parsed_addresses():
                    continue
                why = matches(info, port, expected_txt)
                if why is not None and wanted is None:
                    continue  # another instance on the link
                label = info.name[: -len(SERVICE_TYPE) - 1]
                txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
                print(f"found {info.name} server={info.server} port={info.port} "
                      f"addresses={info.parsed_addresses()} txt={txt}")
                if why is not None:
                    print(why)
                    return 1
                if len(label.encode("utf-8")) > MAX_LABEL_BYTES:
                    print(f"label of {len(label.encode('utf-8'))} bytes")
                    return 1
                print(f"label {label}", flush=True)
                return 0
            time.sleep(0.2)
        print(f"{why}: {instance}")
        return 1
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
