#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# route_snapshot watch under load, in the private network namespace that
# watch_bench.sh makes:
#   rate     RATE changes a second (adds and deletes of /32 routes, from one
#            long-lived `ip -batch -`) for SECONDS; then a resync must find
#            the model equal to a fresh read (no missed event), and every
#            change must have given one line. The watch's processor time
#            too, steadier than the latency on a loaded machine.
#   latency  LATENCY_RATE route adds a second: from the change's write to ip
#            to its line read from the watch, p50 / p99 / max.
#   scale    ROUTES routes: start-up (the first read, to the start line),
#            a resync's read, and peak memory, against `diff FILE` of the
#            same routes, in interleaved rounds; and watch --against FILE,
#            to its first drift line.
# usage: watch_bench.py ROUTE_SNAPSHOT [rate|latency|scale ...] (default: all)
#   env: RATE (10000) RATE_SECONDS (60) LATENCY_RATE (1000) LATENCY_SECONDS (20)
#        ROUTES (1000000) ROUNDS (3)
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

tool = sys.argv[1]
parts = sys.argv[2:] or ["rate", "latency", "scale"]
env = os.environ
scratch = tempfile.mkdtemp(prefix="watch-bench-")


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def samples(path):
    out = {}
    try:
        for line in open(path):
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                out[name] = float(value)
    except FileNotFoundError:
        pass
    return out


class watch:
    """route_snapshot watch --json, its lines read by a thread."""

    def __init__(self, *options):
        self.p = subprocess.Popen([tool, "watch", "--json", *options], stdout=subprocess.PIPE, bufsize=1 << 20)
        self.lines = 0
        self.changes = 0
        self.seen = {}  # dst -> read time, for the latency run
        self.keep_times = False
        self.started = threading.Event()
        self.drift = threading.Event()  # the first drift line (--against)
        self.t = threading.Thread(target=self.read, daemon=True)
        self.t.start()

    def read(self):
        for raw in self.p.stdout:
            now = time.monotonic()
            self.lines += 1
            j = json.loads(raw)
            if j.get("event") == "start":
                self.started.set()
            if j.get("event") == "drift":
                self.drift.set()
            if "change" in j:
                self.changes += 1
                if self.keep_times:
                    self.seen.setdefault(j.get("dst"), []).append(now)

    def peak_kib(self):
        for line in open(f"/proc/{self.p.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        """The processor time the watch has used so far (user and system): on a loaded machine a steadier
        measure of its cost than the latency."""
        fields = open(f"/proc/{self.p.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait()
        self.t.join(5)


def paced(rate, seconds, base, on_send=None, pool=5000):
    """Adds and deletes of a pool of /32 routes of 10.BASE.0.0/14 through one ip -batch, at rate a second
    (adds only while the pool lasts)."""
    sender = subprocess.Popen(["ip", "-batch", "-"], stdin=subprocess.PIPE, text=True, bufsize=1 << 20)
    present = [False] * pool
    sent = 0
    tick = 0.01
    per_tick = max(1, int(rate * tick))
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        lines = []
        for _ in range(per_tick):
            i = sent % pool
            dst = f"10.{base + i // 62500}.{(i // 250) % 250}.{i % 250}"
            lines.append(f"route {'del' if present[i] else 'add'} {dst}/32 dev bench0\n")
            present[i] = not present[i]
            sent += 1
            if on_send:
                on_send(dst + "/32")
        sender.stdin.write("".join(lines))
        sender.stdin.flush()
        due = start + tick * (sent // per_tick)
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    elapsed = time.monotonic() - start
    sender.stdin.close()
    sender.wait()
    return sent, elapsed


def rate_run():
    rate, seconds = int(env.get("RATE", 10000)), float(env.get("RATE_SECONDS", 60))
    metrics = f"{scratch}/rate.prom"
    w = watch("--metrics", metrics, "--resync", str(int(seconds) + 5))
    w.started.wait(60)
    sent, elapsed = paced(rate, seconds, 100)
    deadline = time.monotonic() + 120
    while samples(metrics).get("route_snapshot_watch_resyncs_total", 0) < 1 and time.monotonic() < deadline:
        time.sleep(0.2)
    s = samples(metrics)
    cpu = w.cpu_seconds()
    w.stop()
    print(f"rate: {sent} changes in {elapsed:.1f} s ({sent / elapsed:.0f}/s); {w.changes} change lines; "
          f"overruns {s.get('route_snapshot_watch_overruns_total')}, resyncs "
          f"{s.get('route_snapshot_watch_resyncs_total')}, missed {s.get('route_snapshot_watch_missed_events_total')}; "
          f"watch cpu {cpu:.1f} s ({cpu / sent * 1e6:.1f} us a change)")


def latency_run():
    rate, seconds = int(env.get("LATENCY_RATE", 1000)), float(env.get("LATENCY_SECONDS", 20))
    w = watch()
    w.keep_times = True
    w.started.wait(60)
    sent_at = {}
    # Adds only: ip -batch itself falls behind by hundreds of milliseconds on
    # a run of deletes (ip monitor sees the same), which is not the watch's.
    paced(rate, seconds, 104, lambda dst: sent_at.setdefault(dst, []).append(time.monotonic()),
          pool=int(rate * seconds) + rate)
    time.sleep(2)
    cpu = w.cpu_seconds()
    w.stop()
    lat = []
    for dst, sends in sent_at.items():
        reads = w.seen.get(dst, [])
        lat += [r - s for s, r in zip(sends, reads)]
    lat.sort()
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
    print(f"latency at {rate}/s: {len(lat)} changes; p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, "
          f"max {lat[-1] * 1000:.2f} ms (from the write to ip to the line read); watch cpu {cpu:.2f} s")


def peak_of_run(argv):
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    return time.monotonic() - start, usage.ru_maxrss


def scale_run():
    routes, rounds = int(env.get("ROUTES", 1000000)), int(env.get("ROUNDS", 3))
    with subprocess.Popen(["ip", "-batch", "-"], stdin=subprocess.PIPE, text=True) as fill:
        for i in range(routes):
            fill.stdin.write(f"route add 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}/32 dev bench0 table 100\n")
    snap = f"{scratch}/scale.snap"
    subprocess.run([tool, "save", snap], check=True, stdout=subprocess.DEVNULL)
    for r in range(rounds):
        order = ["diff", "watch", "against"] if r % 2 == 0 else ["against", "watch", "diff"]
        for what in order:
            if what == "diff":
                seconds, peak = peak_of_run([tool, "diff", snap])
                print(f"scale round {r + 1}: diff {seconds:.2f} s, peak {peak / 1024:.0f} MiB")
                continue
            if what == "against":
                start = time.monotonic()
                w = watch("--against", snap)
                w.drift.wait(600)
                startup = time.monotonic() - start
                peak = w.peak_kib()
                w.stop()
                print(f"scale round {r + 1}: watch --against start-up {startup:.2f} s (to its first drift line), "
                      f"peak {peak / 1024:.0f} MiB")
                continue
            metrics = f"{scratch}/scale.prom"
            # Not the last round's file: its resync would count for this one.
            if os.path.exists(metrics):
                os.remove(metrics)
            start = time.monotonic()
            w = watch("--resync", "2", "--metrics", metrics)
            w.started.wait(600)
            startup = time.monotonic() - start
            after_start = w.peak_kib()
            deadline = time.monotonic() + 600
            while samples(metrics).get("route_snapshot_watch_resyncs_total", 0) < 1 and time.monotonic() < deadline:
                time.sleep(0.1)
            resync = samples(metrics).get("route_snapshot_read_duration_seconds", 0)
            peak = w.peak_kib()
            w.stop()
            print(f"scale round {r + 1}: watch start-up {startup:.2f} s (peak {after_start / 1024:.0f} MiB), "
                  f"resync read {resync:.2f} s, peak with a resync {peak / 1024:.0f} MiB")


ip("link", "add", "bench0", "type", "veth", "peer", "name", "bench0p")
ip("link", "set", "bench0", "up")
ip("link", "set", "bench0p", "up")
ip("addr", "add", "172.16.0.1/16", "dev", "bench0")
for part in parts:
    {"rate": rate_run, "latency": latency_run, "scale": scale_run}[part]()
