"""Registers an instance of _lumbrel-audio._tcp.local. on loopback with python-zeroconf.

usage: zeroconf_register.py INSTANCE PORT KEY=VALUE...
Prints "registered" once zeroconf has probed and announced, keeps the instance until its
standard input closes or says "quit", then unregisters it (goodbye) and prints "bye".
"""
import socket
import sys

from zeroconf import ServiceInfo, Zeroconf

SERVICE_TYPE = "_lumbrel-audio._tcp.local."


def main():
    instance, port = sys.argv[1], int(sys.argv[2])
    properties = dict(arg.split("=", 1) for arg in sys.argv[3:])
    info = ServiceInfo(
        SERVICE_TYPE,
        f"{instance}.{SERVICE_TYPE}",
        addresses=[socket.inet_aton("127.0.0.1")],
        port=port,
        properties=properties,
        server="zeroconf-peer.local.",
    )
    zc = Zeroconf(interfaces=["127.0.0.1"])
    try:
        zc.register_service(info)
        print("registered", flush=True)
        for line in sys.stdin:
            if line.strip() == "quit":
                break
        zc.unregister_service(info)
        print("bye", flush=True)
    finally:
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
