#!/usr/bin/env python3
"""Prints where the dispatcher's loops start in a built library: for each
FSProgressDispatcher notification, the start of each loop that calls a
handler (a backward branch over an indirect call) and its offset in its
64-byte cache line.

Usage: python3 bench/loop_starts.py path/to/libqvfs_globals.so
"""
import re
import subprocess
import sys


def main():
    out = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", sys.argv[1]],
                         check=True, capture_output=True, text=True).stdout
    loops = {}  # notification -> (span, start) of its innermost loop over a call
    func = None
    calls = []  # addresses of indirect calls in the current function
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if m:
            name = m.group(2)
            func = None
            if "FSProgressDispatcher::notify_" in name and "cold" not in name:
                func = name.split("FSProgressDispatcher::")[1].split("(")[0]
            calls = []
            continue
        if func is None:
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+call\s+\*", line)
        if m:
            calls.append(int(m.group(1), 16))
        m = re.match(r"^\s*([0-9a-f]+):\s+j\w+\s+([0-9a-f]+) <", line)
        if m:
            at, target = int(m.group(1), 16), int(m.group(2), 16)
            if target < at and any(target <= c < at for c in calls):
                if func not in loops or at - target < loops[func][0]:
                    loops[func] = (at - target, target)
    for func, (_, start) in loops.items():
        print(f"{func}: loop at {start:#x}, offset {start % 64} in its cache line")


if __name__ == "__main__":
    main()
