"""Browses _lumbrel-audio._tcp.local. on loopback with python-zeroconf and waits for one
instance, then checks its port and TXT record.

usage: zeroconf_browse.py INSTANCE PORT KEY=VALUE... ; exit status 0 when found and equal.
"""
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_lumbrel-audio._tcp.local."
TIMEOUT = 10.0


def main():
    instance, port = sys.argv[1], int(sys.argv[2])
    expected_txt = dict(arg.split("=", 1) for arg in sys.argv[3:])
    wanted = f"{instance}.{SERVICE_TYPE}"
    seen = threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added and name.lower() == wanted.lower():
            seen.set()

    zc = Zeroconf(interfaces=["127.0.0.1"])
    try:
        ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
        if not seen.wait(TIMEOUT):
            print(f"not found: {wanted}")
            return 1
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            info = zc.get_service_info(SERVICE_TYPE, wanted, timeout=2000)
            if info is not None and info.port and info.parsed_addresses():
                txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
                print(f"found {info.name} server={info.server} port={info.port} "
                      f"addresses={info.parsed_addresses()} txt={txt}")
                if info.port != port:
                    print(f"port {info.port}, expected {port}")
                    return 1
                for key, value in expected_txt.items():
                    if txt.get(key) != value:
                        print(f"TXT {key}={txt.get(key)!r}, expected {value!r}")
                        return 1
                return 0
        print(f"not resolved: {wanted}")
        return 1
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
