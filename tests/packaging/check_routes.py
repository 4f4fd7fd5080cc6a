#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares the routes a host printed with the IPv4 unicast routes that
`ip -j -4 route show table all` lists, in the same order.

  check_routes.py fields FILE   FILE has one route a line: destination, mask,
                                gateway, interface, source ("-" when empty),
                                as examples/c/route_dump.c prints them
  check_routes.py show FILE     FILE has the aligned columns of
                                `route_snapshot show` (examples/python)
"""

import ipaddress
import json
import os
import subprocess
import sys


def ip_routes():
    out = subprocess.run(["ip", "-j", "-4", "route", "show", "table", "all"],
                         check=True, capture_output=True).stdout
    routes = []
    for r in json.loads(out or b"[]"):
        # ip names the type only when it is not unicast.
        if r.get("type", "unicast") != "unicast":
            continue
        dst = r["dst"]
        if dst == "default":
            address, prefix = "0.0.0.0", 0
        elif "/" in dst:
            address, prefix = dst.split("/")
        else:
            address, prefix = dst, 32
        routes.append({
            "dest_ip": address.encode(),
            "netmask_ip": str(ipaddress.IPv4Network(f"0.0.0.0/{prefix}").netmask).encode(),
            "gw_ip": r.get("gateway", "0.0.0.0").encode(),
            "itf_name": r.get("dev", "").encode(),
            "src_ip": r.get("prefsrc", "").encode(),
        })
    return routes


def as_fields(routes):
    return b"".join(b" ".join([r["dest_ip"], r["netmask_ip"], r["gw_ip"], r["itf_name"] or b"-",
                               r["src_ip"] or b"-"]) + b"\n" for r in routes)


def as_show(routes):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "examples", "python"))
    import route_table
    return route_table.format_rows(routes)


def main(mode, path):
    routes = ip_routes()
    if len(routes) < 5:
        print(f"ip lists only {len(routes)} unicast routes: the namespace was not set up", file=sys.stderr)
        return 1
    expected = {"fields": as_fields, "show": as_show}[mode](routes)
    with open(path, "rb") as f:
        actual = f.read()
    if actual != expected:
        sys.stderr.buffer.write(b"the host printed:\n" + actual + b"ip lists:\n" + expected)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
