#!/usr/bin/env python3
"""Turns the results of scripts/bench.sh into the README's tables.

Usage: python3 bench/ratios.py build/bench/results

The directory holds dispatch_bench's JSON output, one file per process:
<impl>.<kind>.<round>.json, where impl is `before` (the base revision),
`after` (this tree) or `layout2` (this tree with the dispatcher's unit in
another layout), plus instructions.txt and loop_starts.txt. Each ratio is
taken within one process, and given for every round: a target holds only
if it holds in each.
"""
import glob
import json
import math
import os
import re
import sys
from collections import defaultdict


def load(directory):
    """runs[impl][round][name] = benchmark entry"""
    runs = defaultdict(lambda: defaultdict(dict))
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        impl, _kind, rnd = os.path.basename(path)[:-5].split(".")
        with open(path) as f:
            data = json.load(f)
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            runs[impl][int(rnd)][b.get("run_name", b["name"])] = b
    return runs


def ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def find(rnd, pattern):
    for name, b in rnd.items():
        if re.fullmatch(pattern, name):
            return b
    return None


def per_round(runs, impl, value):
    """value(round's benchmarks) for each round, None where missing"""
    out = []
    for r in sorted(runs.get(impl, {})):
        try:
            out.append(value(runs[impl][r]))
        except (TypeError, KeyError, ZeroDivisionError):
            out.append(None)
    return out


def cells(values, fmt):
    return " / ".join("-" if v is None else fmt.format(v) for v in values) or "-"


def verdict(values, ok):
    if not values or any(v is None for v in values):
        return "-"
    return "met" if all(ok(v) for v in values) else "MISSED"


def median(values):
    v = sorted(x for x in values if x is not None)
    return v[len(v) // 2] if v else None


def main():
    directory = sys.argv[1]
    runs = load(directory)
    impls = [i for i in ("before", "after", "layout2") if i in runs]
    print("Figures per round (r1 / r2 / ...); `before` is the base revision, `after` this tree,")
    print("`layout2` this tree with the dispatcher's unit laid out differently.\n")

    print("One thread: dispatcher / unguarded loops, measured in alternating batches in one process")
    print("(median of the per-batch ratios; in brackets the medians of ns per notification, dispatcher")
    print("vs loop). Two a turn: the dispatcher's own turn shape; unrolled: the plain loop unrolled eight")
    print("a turn by the compiler; one call: a loop over shared pointers, a peer, not the reference.\n")
    for label, bench, targets in (
            ("unrolled", "DispatchRatioUnrolled", {1: 1.2, 4: 1.05, 16: 1.05, 64: 1.05, 256: 1.05}),
            ("two a turn", "DispatchRatioTwoATurn", {}),
            ("one call (peer)", "DispatchRatio", {})):
        print(f"Dispatcher / {label}\n")
        print("| handlers | " + " | ".join(impls) + " | target |")
        print("|---|" + "---|" * len(impls) + "---|")
        for n in (1, 4, 16, 64, 256):
            pattern = rf"{bench}/{n}(/iterations:\d+)?"
            ratio = lambda rd: find(rd, pattern)["ratio"]
            row = []
            for i in impls:
                r = per_round(runs, i, ratio)
                a = median(per_round(runs, i, lambda rd: find(rd, pattern)["a_ns"]))
                b = median(per_round(runs, i, lambda rd: find(rd, pattern)["b_ns"]))
                extra = "" if a is None or b is None else f" ({b:.1f} vs {a:.1f})"
                row.append(cells(r, "{:.2f}") + extra)
            after = per_round(runs, "after", ratio) + per_round(runs, "layout2", ratio)
            target = targets.get(n)
            verdict_cell = "" if target is None else f"<= {target} {verdict(after, lambda v: v <= target)}"
            print(f"| {n} | " + " | ".join(row) + f" | {verdict_cell} |")
        print()

    print("Peers, one thread, ratio to the one-call unguarded loop measured just before them (after, median of rounds)\n")
    print("| handlers | std::atomic<std::shared_ptr> | Boost.Signals2 |")
    print("|---|---|---|")
    for n in (1, 4, 16, 64, 256):
        row = []
        for fam in ("AtomicSharedPtr", "Signals2"):
            m = median(per_round(runs, "after", lambda rd: ns(rd[f"{fam}/{n}"]) / ns(rd[f"Unguarded/{n}"])))
            row.append("-" if m is None else f"{m:.2f}")
        print(f"| {n} | " + " | ".join(row) + " |")

    print("\nReaders, 4 handlers: throughput / the unguarded loop's at the same T, in alternating phases")
    print("of one process (median of the per-phase ratios; with churn: a writer adding and removing")
    print("a handler 10,000 times a second; barriers only: a thread issuing one bare membarrier")
    print("10,000 times a second)\n")
    threads = sorted({int(m.group(1)) for i in impls for rd in runs[i].values() for name in rd
                      for m in [re.fullmatch(r"ReaderRatio/threads/(\d+)/iterations:\d+/real_time", name)] if m})
    print("| T | dispatcher, before | dispatcher, after | with churn, before | with churn, after | barriers only, after | target (churn) |")
    print("|---|---|---|---|---|---|---|")
    for t in threads:
        def rel(counter):
            return lambda rd: find(rd, rf"ReaderRatio/threads/{t}/iterations:\d+/real_time")[counter]
        after = per_round(runs, "after", rel("churn"))
        print(f"| {t} | {cells(per_round(runs, 'before', rel('dispatcher')), '{:.2f}')} | "
              f"{cells(per_round(runs, 'after', rel('dispatcher')), '{:.2f}')} | "
              f"{cells(per_round(runs, 'before', rel('churn')), '{:.2f}')} | "
              f"{cells(after, '{:.2f}')} | "
              f"{cells(per_round(runs, 'after', rel('barriers')), '{:.2f}')} | "
              f">= 0.78 {verdict(after, lambda v: v >= 0.78)} |")

    print("\nWriters, 16 handlers registered\n")
    print("| figure | before | after | target |")
    print("|---|---|---|---|")
    busy = sorted({int(m.group(1)) for i in impls for rd in runs[i].values() for name in rd
                   for m in [re.fullmatch(r"PairRatio/busy_readers/(\d+)/iterations:\d+/real_time", name)] if m})
    for k in busy:
        pattern = rf"PairRatio/busy_readers/{k}/iterations:\d+/real_time"
        pair = lambda rd: find(rd, pattern)["b_ns"] / 1e3
        bars = lambda rd: find(rd, pattern)["a_ns"] / 1e3
        rel = lambda rd: find(rd, pattern)["ratio"]
        after = per_round(runs, "after", pair)
        print(f"| add+remove pair, {k} busy readers, us | {cells(per_round(runs, 'before', pair), '{:.2f}')} | "
              f"{cells(after, '{:.2f}')} | "
              + (f"<= 0.6 {verdict(after, lambda v: v <= 0.6)}" if k == 0 else "") + " |")
        print(f"| two bare membarriers, {k} busy readers, us | {cells(per_round(runs, 'before', bars), '{:.2f}')} | "
              f"{cells(per_round(runs, 'after', bars), '{:.2f}')} | |")
        after = per_round(runs, "after", rel)
        print(f"| pair / two membarriers, {k} busy readers | {cells(per_round(runs, 'before', rel), '{:.2f}')} | "
              f"{cells(after, '{:.2f}')} | " + (f"<= 0.6 {verdict(after, lambda v: v <= 0.6)}" if k > 0 else "") + " |")
    for label, name, target in (("remove_handler at 1,000, us", "RemoveHandler/1000/manual_time", 2.0),
                                ("remove_all_handlers at 1,000, us",
                                 "RemoveAllHandlers/1000/iterations:300/manual_time", 12.0)):
        value = lambda rd: ns(rd[name]) / 1e3
        after = per_round(runs, "after", value)
        print(f"| {label} | {cells(per_round(runs, 'before', value), '{:.2f}')} | {cells(after, '{:.2f}')} | "
              f"<= {target} {verdict(after, lambda v: v <= target)} |")
    mem = lambda rd: rd["MemoryPerHandler/1000/iterations:1"]["bytes_per_handler"]
    after = per_round(runs, "after", mem)
    print(f"| heap per registered handler at 1,000, bytes | {cells(per_round(runs, 'before', mem), '{:.1f}')} | "
          f"{cells(after, '{:.1f}')} | <= 24 {verdict(after, lambda v: v <= 24)} |")
    add_at = lambda n: (lambda rd: ns(rd[f"AddHandlerAt/{n}/iterations:200/manual_time"]) / 1e3)
    for n in (16, 65536):
        print(f"| add_handler at {n:,}, us | {cells(per_round(runs, 'before', add_at(n)), '{:.3f}')} | "
              f"{cells(per_round(runs, 'after', add_at(n)), '{:.3f}')} | |")
    growth = lambda rd: add_at(65536)(rd) / add_at(16)(rd)
    after = per_round(runs, "after", growth)
    print(f"| add_handler at 65,536 / at 16 | {cells(per_round(runs, 'before', growth), '{:.1f}')} | "
          f"{cells(after, '{:.1f}')} | <= 2 {verdict(after, lambda v: v <= 2)} |")

    # Registering N one by one (QVFS_BENCH_LONG=1): the list against a vector
    # under a mutex, and the log-log slope from 16,384 to 262,144.
    sizes = (16384, 65536, 262144)
    reg = lambda fam, n: (lambda rd: ns(rd[f"{fam}/{n}/iterations:1"]) / 1e6)
    if any(v is not None for v in per_round(runs, "after", reg("RegisterOneByOne", sizes[0]))):
        print("\nRegistering N handlers one by one into an empty list, ms (QVFS_BENCH_LONG=1)\n")
        print("| figure | before | after | target |")
        print("|---|---|---|---|")
        for n in sizes:
            print(f"| list, {n:,} | {cells(per_round(runs, 'before', reg('RegisterOneByOne', n)), '{:.1f}')} | "
                  f"{cells(per_round(runs, 'after', reg('RegisterOneByOne', n)), '{:.1f}')} | |")
        for n in sizes:
            print(f"| vector under a mutex, {n:,} | "
                  f"{cells(per_round(runs, 'before', reg('VectorMutexOneByOne', n)), '{:.1f}')} | "
                  f"{cells(per_round(runs, 'after', reg('VectorMutexOneByOne', n)), '{:.1f}')} | |")
        slope = lambda rd: (math.log(reg("RegisterOneByOne", sizes[-1])(rd) / reg("RegisterOneByOne", sizes[0])(rd))
                            / math.log(sizes[-1] / sizes[0]))
        after = per_round(runs, "after", slope)
        print(f"| log-log slope, 16,384 to 262,144 | {cells(per_round(runs, 'before', slope), '{:.2f}')} | "
              f"{cells(after, '{:.2f}')} | <= 1.15 {verdict(after, lambda v: v <= 1.15)} |")
        vs = lambda rd: reg("RegisterOneByOne", sizes[-1])(rd) / reg("VectorMutexOneByOne", sizes[-1])(rd)
        after = per_round(runs, "after", vs)
        print(f"| list / vector under a mutex, 262,144 | {cells(per_round(runs, 'before', vs), '{:.1f}')} | "
              f"{cells(after, '{:.1f}')} | <= 5 {verdict(after, lambda v: v <= 5)} |")

    path = os.path.join(directory, "instructions.txt")
    if os.path.exists(path):
        counts = {}
        with open(path) as f:
            for line in f:
                impl, who, n, total = line.split()
                counts[(impl, who, int(n))] = int(total)
        print("\nInstructions per notification at 0 handlers (callgrind, difference of two run lengths);")
        print("the fixed cost is the dispatcher's over the loop of its own shape (two a turn)\n")
        print("| | dispatcher | two a turn | unrolled | one call (peer) | fixed cost | target |")
        print("|---|---|---|---|---|---|---|")
        for impl in ("before", "after"):
            per = {}
            for who in ("dispatcher", "two_a_turn", "unrolled", "unguarded"):
                if (impl, who, 200000) in counts and (impl, who, 100000) in counts:
                    per[who] = (counts[(impl, who, 200000)] - counts[(impl, who, 100000)]) / 100000
            if "dispatcher" not in per or "two_a_turn" not in per:
                continue
            fixed = per["dispatcher"] - per["two_a_turn"]
            cell = lambda who: f"{per[who]:.0f}" if who in per else "-"
            print(f"| {impl} | {cell('dispatcher')} | {cell('two_a_turn')} | {cell('unrolled')} | "
                  f"{cell('unguarded')} | +{fixed:.0f} | " + ("<= +24 " + ("met" if fixed <= 24 else "MISSED")
                                                         if impl == "after" else "") + " |")

    path = os.path.join(directory, "loop_starts.txt")
    if os.path.exists(path):
        print("\nWhere the dispatcher's loops start\n")
        with open(path) as f:
            print(f.read().rstrip())


if __name__ == "__main__":
    main()
