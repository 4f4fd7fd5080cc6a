#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lists the kernel's IPv4 unicast routes through librode_routing_table_utils,
with nothing but the standard library's ctypes.

The library is loaded by its SONAME, so the dynamic loader's search path
(LD_LIBRARY_PATH included) decides which copy is used; --library names a file
instead. The table is read in place from the exported objects and printed in
aligned columns, the first four of `route_snapshot show` (the record's own
texts; the table, protocol and metric live in the payload):

    DESTINATION     GATEWAY   INTERFACE  SOURCE
    default         10.0.0.1  eth0
    10.0.0.0/24               eth0       10.0.0.2

Exit status: 0 on success, 1 when the table cannot be read, 2 when the
library does not look the way this host was written for (a layout fault).
"""

import argparse
import ctypes
import sys

LIBRARY_NAME = "librode_routing_table_utils.so.1"
MAX_ROUTES = 2048
MESSAGE_SIZE = 256
TEXT_SIZE = 16
DUMP_INTERRUPTED = -4
CONCURRENT_ACCESS_DENIED = -7
READ_ATTEMPTS = 5
STATUS_NAMES = {
    -1: "FAILED_TO_CREATE_SOCKET",
    -2: "SOCKET_BIND_FAILED",
    -3: "SOCKET_REQUEST_FAILED",
    -4: "DUMP_INTERRUPTED",
    -5: "ACK_INTERRUPTED",
    -6: "RESULT_TOO_LARGE",
    -7: "CONCURRENT_ACCESS_DENIED",
}


class route_entry(ctypes.Structure):
    # Field order and widths as the C header declares them; the natural
    # alignment of the platform pads payload_len to the pointer.
    _fields_ = [
        ("dest_ip", ctypes.c_char * TEXT_SIZE),
        ("netmask_ip", ctypes.c_char * TEXT_SIZE),
        ("gw_ip", ctypes.c_char * TEXT_SIZE),
        ("itf_name", ctypes.c_char * TEXT_SIZE),
        ("src_ip", ctypes.c_char * TEXT_SIZE),
        ("payload_len", ctypes.c_uint32),
        # Not c_char_p: the payload is binary and would be cut at its first zero.
        ("payload", ctypes.POINTER(ctypes.c_ubyte)),
    ]


log_message_callback = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p)


class LayoutFault(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise LayoutFault(what)


class Library:
    """The library's exported functions and objects, declared for ctypes."""

    def __init__(self, path):
        expect(ctypes.sizeof(route_entry) == 96, "route_entry is not 96 bytes here")
        expect(route_entry.payload_len.offset == 80 and route_entry.payload.offset == 88,
               "route_entry's fields are not at offsets 80 and 88 here")
        self.lib = ctypes.CDLL(path)
        lib = self.lib
        lib.get_routing_table_routes.argtypes = [ctypes.POINTER(ctypes.c_int), log_message_callback]
        lib.get_routing_table_routes.restype = ctypes.POINTER(route_entry)
        lib.free_routes_table.argtypes = []
        lib.free_routes_table.restype = None
        self.output_routes = (route_entry * MAX_ROUTES).in_dll(lib, "output_routes")
        self.output_routes_count = ctypes.c_int.in_dll(lib, "output_routes_count")
        self.read_lock = ctypes.c_int.in_dll(lib, "routing_table_read_lock_acquired")
        # Not read below, but part of what the library exports.
        self.message = (ctypes.c_char * MESSAGE_SIZE).in_dll(lib, "message")
        # The library keeps the last callback it was given and may call it
        # after the entry call returns, so the thunk lives as long as this
        # object: a collected thunk would be a dangling pointer.
        self.log_callback = log_message_callback(self.log_line)
        self.verbose = False
        self.lines = []

    def log_line(self, prefix, text):
        self.lines.append((prefix, text))
        if self.verbose:
            sys.stderr.buffer.write(prefix + b": " + text + b"\n")
            sys.stderr.buffer.flush()

    def read_routes(self):
        """Returns (status, rows): 0 and the records copied out of the table,
        or the library's negative status and no rows. The table is released
        before returning, whatever the outcome."""
        for attempt in range(1, READ_ATTEMPTS + 1):
            count = ctypes.c_int(0)
            self.lines = []
            table = self.lib.get_routing_table_routes(ctypes.byref(count), self.log_callback)
            rows = None
            try:
                if table:
                    rows = self.copy_table(table, count.value)
            finally:
                # Every read that got past the reading flag holds the table.
                if count.value != CONCURRENT_ACCESS_DENIED:
                    self.lib.free_routes_table()
                    expect(self.read_lock.value == 0 and self.output_routes_count.value == 0,
                           "free_routes_table left the table held")
            if rows is not None:
                return 0, rows
            if count.value != DUMP_INTERRUPTED or attempt == READ_ATTEMPTS:
                return count.value, []
        raise AssertionError("unreachable")

    def copy_table(self, table, count):
        # The pointer returned is the exported table itself, and the count
        # is the exported count: this is what reading in place relies on.
        expect(ctypes.addressof(table.contents) == ctypes.addressof(self.output_routes),
               "get_routing_table_routes did not return output_routes")
        expect(count == self.output_routes_count.value,
               "the count returned is not output_routes_count")
        expect(self.read_lock.value == 1, "routing_table_read_lock_acquired is not set during a read")
        expect(0 <= count <= MAX_ROUTES, "the count is out of range")
        # The callback is called with the C calling convention and two texts.
        expect([text for _, text in self.lines] == [
            b"Start getting routing table",
            b"Closing socket. getting system routing table completed successfully."],
            f"a successful read logged {self.lines}")
        expect(all(prefix == b"Ravizod" for prefix, _ in self.lines), "a line came without the prefix")
        rows = []
        for entry in self.output_routes[:count]:
            expect(bool(entry.payload) and entry.payload_len >= 12,
                   "a record has no route payload")
            rows.append({
                "dest_ip": entry.dest_ip, "netmask_ip": entry.netmask_ip, "gw_ip": entry.gw_ip,
                "itf_name": entry.itf_name, "src_ip": entry.src_ip,
                "payload": ctypes.string_at(entry.payload, entry.payload_len),
            })
        return rows


def prefix_length(netmask):
    parts = netmask.split(b".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) < 256 for p in parts):
        return 0
    return sum(bin(int(p)).count("1") for p in parts)


def destination(row):
    prefix = prefix_length(row["netmask_ip"])
    if prefix == 0 and row["dest_ip"] == b"0.0.0.0":
        return b"default"
    return row["dest_ip"] + b"/" + str(prefix).encode()


def format_rows(rows):
    # Texts are kept as bytes: an interface name need not be UTF-8, and the
    # columns are measured in bytes.
    table = [[b"DESTINATION", b"GATEWAY", b"INTERFACE", b"SOURCE"]]
    for row in rows:
        gateway = b"" if row["gw_ip"] == b"0.0.0.0" else row["gw_ip"]
        table.append([destination(row), gateway, row["itf_name"], row["src_ip"]])
    widths = [max(len(line[c]) for line in table) for c in range(3)]
    out = []
    for line in table:
        text = b"".join(line[c].ljust(widths[c] + 2) for c in range(3)) + line[3]
        out.append(text.rstrip(b" ") + b"\n")
    return b"".join(out)


def main(argv):
    parser = argparse.ArgumentParser(description="List the IPv4 unicast routes of every routing table.")
    parser.add_argument("--library", default=LIBRARY_NAME,
                        help="the library to load (default: %(default)s, found by the loader)")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's log lines on standard error")
    args = parser.parse_args(argv)

    try:
        library = Library(args.library)
        library.verbose = args.verbose
        status, rows = library.read_routes()
    except OSError as error:
        print(f"route_table.py: cannot load {args.library}: {error}", file=sys.stderr)
        return 1
    except (AttributeError, ValueError) as error:
        print(f"route_table.py: {args.library} lacks an export: {error}", file=sys.stderr)
        return 2
    except LayoutFault as fault:
        print(f"route_table.py: {fault}", file=sys.stderr)
        return 2
    if status != 0:
        print(f"route_table.py: cannot read the routing table: {STATUS_NAMES.get(status, status)}",
              file=sys.stderr)
        return 1
    try:
        sys.stdout.buffer.write(format_rows(rows))
        sys.stdout.buffer.flush()
    except OSError as error:
        # A listing cut short (a full disk, a closed pipe) is a failure too.
        print(f"route_table.py: cannot write to standard output: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
