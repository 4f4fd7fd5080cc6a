#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The report of the whole-process benchmarks: their commands are timed in
# interleaved rounds, every command once (or a few times) a round, so a
# ratio is taken within each round, where the machine's load fell on both
# sides alike, and reported as the median of the rounds' ratios with their
# range.
#
#   rounds.py TIMES [OURS:THEIRS:TARGET ...]
# TIMES holds one line per timed run, "ROUND SECONDS NAME..." (the name may
# hold spaces); a round's time of a command is the median of its runs in that
# round. Prints each command's median over all runs, then for each pair the
# median ratio over the rounds that timed both, [lowest, highest], and
# whether it is at most TARGET (a TARGET of "-" prints the ratio alone).
import statistics
import sys


def load(path):
    rounds = {}
    for line in open(path):
        fields = line.split()
        if len(fields) < 3:
            continue
        rounds.setdefault(fields[0], {}).setdefault(" ".join(fields[2:]), []).append(float(fields[1]))
    return rounds


def ratio(rounds, ours, theirs):
    per_round = [
        statistics.median(r[ours]) / statistics.median(r[theirs])
        for r in rounds.values()
        if ours in r and theirs in r and statistics.median(r[theirs]) > 0
    ]
    if not per_round:
        return None
    return statistics.median(per_round), min(per_round), max(per_round), len(per_round)


def main():
    rounds = load(sys.argv[1])
    names = []
    for r in rounds.values():
        names += [n for n in r if n not in names]
    for name in names:
        runs = [t for r in rounds.values() for t in r.get(name, [])]
        print(f"  {name:24s} median {statistics.median(runs) * 1e3:10.1f} ms over {len(runs)} runs")
    for pair in sys.argv[2:]:
        ours, theirs, target = pair.split(":")
        found = ratio(rounds, ours, theirs)
        if found is None:
            print(f"  {ours} / {theirs}: no round timed both")
            continue
        mid, low, high, n = found
        text = f"  {ours} / {theirs}: {mid:.3f} [{low:.3f}, {high:.3f}] over {n} rounds"
        if target != "-":
            text += f" (target at most {target}: {'met' if mid <= float(target) else 'NOT met'})"
        print(text)


main()
