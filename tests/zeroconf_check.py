"""Independent multicast DNS checks with python3-zeroconf, for the tests.

  browse IFADDR SECONDS            print the resolved _velcord._tcp services as JSON
  register IFADDR READYFILE NAME PORT KEY=VALUE...
                                   register one service, touch READYFILE, wait
"""
import json
import socket
import sys
import time

from zeroconf import ServiceBrowser, ServiceInfo, Zeroconf

TYPE = "_velcord._tcp.local."


def browse(ifaddr, seconds):
    zc = Zeroconf(interfaces=[ifaddr])
    found = set()

    class Listener:
        def add_service(self, zc, type_, name):
            found.add(name)

        def update_service(self, zc, type_, name):
            found.add(name)

        def remove_service(self, zc, type_, name):
            found.discard(name)

    ServiceBrowser(zc, TYPE, Listener())
    time.sleep(seconds)
    out = []
    for name in sorted(found):
        info = zc.get_service_info(TYPE, name, timeout=3000)
        if info is None:
            continue
        out.append({
            "name": name,
            "server": info.server,
            "port": info.port,
            "addresses": info.parsed_addresses(),
            "properties": {k.decode(): (v or b"").decode() for k, v in info.properties.items()},
        })
    zc.close()
    print(json.dumps(out))


def register(ifaddr, ready, name, port, pairs):
    zc = Zeroconf(interfaces=[ifaddr])
    props = dict(p.split("=", 1) for p in pairs)
    info = ServiceInfo(TYPE, name + "." + TYPE, port=int(port), properties=props,
                       server="zc-host.local.", addresses=[socket.inet_aton(ifaddr)])
    zc.register_service(info)
    open(ready, "w").close()
    time.sleep(120)


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(sys.argv[2], float(sys.argv[3]))
    else:
        register(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:])
