#!/usr/bin/env python3
"""Turns dispatch_bench's JSON output into the README's table of ratios.

Usage: dispatch_bench --benchmark_format=json [--benchmark_repetitions=N] > out.json
       python3 bench/ratios.py out.json
Medians are used where the run has repetitions.
"""
import json
import re
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        # With repetitions only the medians are kept; without, the single run.
        if b.get("run_type") == "aggregate" or name not in runs:
            runs[name] = b
    return runs


def ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def threaded(runs, family):
    out = {}
    for name, b in runs.items():
        m = re.fullmatch(family + r"/threads/4/real_time/threads:(\d+)", name)
        if m:
            out[int(m.group(1))] = b["items_per_second"]
    return out


def main():
    runs = load(sys.argv[1])
    print("One thread: ns per notification (ratio to the unguarded loop)\n")
    print("| handlers | unguarded | dispatcher | target | std::atomic<std::shared_ptr> | Boost.Signals2 |")
    print("|---|---|---|---|---|---|")
    for n, target in ((1, 1.5), (4, 1.2), (16, 1.1)):
        base = ns(runs[f"Unguarded/{n}"])
        cells = []
        for family in ("Dispatcher", "AtomicSharedPtr", "Signals2"):
            t = ns(runs[f"{family}/{n}"])
            cells.append(f"{t:.1f} ({t / base:.2f}x)")
        ok = ns(runs[f"Dispatcher/{n}"]) / base <= target
        print(f"| {n} | {base:.1f} | {cells[0]} | <= {target}x {'met' if ok else 'MISSED'} | {cells[1]} | {cells[2]} |")

    single = threaded(runs, "Dispatcher").get(1)
    print("\nThreads notifying at once, 4 handlers: total notifications per second, and")
    print("throughput / (T x the dispatcher's one-thread figure); target >= 0.8\n")
    families = ("Unguarded", "Dispatcher", "DispatcherWithChurn", "AtomicSharedPtr", "Signals2")
    counts = sorted(threaded(runs, "Dispatcher"))
    print("| design | " + " | ".join(f"T={t}" for t in counts) + " |")
    print("|---|" + "---|" * len(counts))
    for family in families:
        rates = threaded(runs, family)
        cells = []
        for t in counts:
            r = rates.get(t)
            cells.append("" if r is None else f"{r / 1e6:.0f} M/s ({r / (t * single):.2f})")
        print(f"| {family} | " + " | ".join(cells) + " |")

    print("\nWriters: one add_handler + remove_handler pair with 16 handlers registered\n")
    print("| busy reader threads | microseconds per pair |")
    print("|---|---|")
    for name, b in sorted(runs.items()):
        m = re.fullmatch(r"AddRemovePair/busy_readers/(\d+)", name)
        if m:
            print(f"| {m.group(1)} | {ns(b) / 1e3:.2f} |")


if __name__ == "__main__":
    main()
