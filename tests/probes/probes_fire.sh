#!/usr/bin/env bash
# Usage: probes_fire.sh HOST LIBRARY
# Runs HOST (probe_host.cpp), attaches bpftrace to it once it is running
# and the library is mapped, lets it go on, and checks that the events it
# expects arrive in order with their arguments. The bpftrace program is
# made from the library's own probe notes: one printf per probe, with as
# many arguments as the note lists. Exits 77 (skipped) where the tracer
# cannot run: not root, no bpftrace, no uprobe event source, or a library
# without probes (probes_listed.sh checks that they are there).
set -uo pipefail
host=$1 lib=$2
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*"; show; exit 1; }
show() {
  for f in host.out trace.out trace.err; do
    [ -s "$tmp/$f" ] && { echo "--- $f"; cat "$tmp/$f"; }
  done
}

[ "$(id -u)" -eq 0 ] || skip "bpftrace needs root to attach uprobes"
command -v bpftrace > /dev/null || skip "bpftrace is not installed"
[ -e /sys/bus/event_source/devices/uprobe/type ] || skip "the kernel has no uprobe event source"
notes=$(readelf -n "$lib" | awk '
  /Provider:/ { provider = $2 }
  /Name:/ { name = $2 }
  /Arguments:/ && provider == "qvfs_globals" { print name, NF - 1 }' | sort -u)
[ -n "$notes" ] || skip "the library was built without probes"

tmp=$(mktemp -d)
host_pid="" tracer_pid=""
cleanup() {
  exec 3>&- 2> /dev/null
  [ -n "$tracer_pid" ] && kill "$tracer_pid" 2> /dev/null
  [ -n "$host_pid" ] && kill "$host_pid" 2> /dev/null
  wait 2> /dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; ++i)); do
    grep -q -E "$3" "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The whole host on one CPU: its events then reach the tracer through one
# buffer, in the order in which they happened.
mkfifo "$tmp/in"
taskset -c "$(($(nproc) - 1))" "$host" < "$tmp/in" > "$tmp/host.out" 2>&1 &
host_pid=$!
exec 3> "$tmp/in"
wait_for "$tmp/host.out" 30 '^ready ' || fail "the host did not start"
end=$(sed -n 's/^ready //p' "$tmp/host.out")

{
  echo 'BEGIN { printf("attached\n"); }'
  while read -r name count; do
    format=$name args=""
    for ((i = 0; i < count; ++i)); do format+=" %ld"; args+=", arg$i"; done
    echo "usdt:$lib:qvfs_globals:$name { printf(\"$format\\n\"$args); }"
  done <<< "$notes"
  echo "usdt:$lib:qvfs_globals:veto /arg2 == $end/ { exit(); }"
} > "$tmp/trace.bt"
timeout 120 bpftrace -B none -p "$host_pid" "$tmp/trace.bt" > "$tmp/trace.out" 2> "$tmp/trace.err" &
tracer_pid=$!
if ! wait_for "$tmp/trace.out" 60 '^attached$'; then
  kill -0 "$tracer_pid" 2> /dev/null || fail "bpftrace did not attach"
  fail "bpftrace did not attach within 60 s"
fi
echo go >&3
wait "$tracer_pid"
tracer_status=$? tracer_pid=""
echo exit >&3
exec 3>&-
wait "$host_pid"
host_status=$? host_pid=""
[ "$host_status" -eq 0 ] || fail "the host exited with status $host_status"
[ "$tracer_status" -eq 0 ] || fail "bpftrace exited with status $tracer_status"

# Each expectation, in order, against the events from where the last one
# matched.
if ! report=$(awk '
  FNR == NR { if ($1 == "expect") { $1 = ""; sub(/^ /, ""); want[++nw] = $0 } next }
  { got[++ng] = $0 }
  function matches(pattern, event,   p, e, n, m, i) {
    n = split(pattern, p, " "); m = split(event, e, " ")
    if (n != m) return 0
    for (i = 1; i <= n; ++i) {
      if (p[i] == "*") continue
      if (p[i] == "+") { if (e[i] !~ /^[0-9]+$/ || e[i] + 0 <= 0) return 0; continue }
      if (p[i] ~ /^\?/) { bind[substr(p[i], 2)] = e[i]; continue }
      if (p[i] ~ /^=/) { if (bind[substr(p[i], 2)] != e[i]) return 0; continue }
      if (p[i] != e[i]) return 0
    }
    return 1
  }
  END {
    at = 1
    for (w = 1; w <= nw; ++w) {
      for (; at <= ng; ++at) {
        if (matches(want[w], got[at])) break
      }
      if (at > ng) { print "no event for: expect " want[w]; exit 1 }
      print "met: " want[w] "  <-  " got[at]
      ++at
    }
    print nw " expectations met by " ng " events"
  }' "$tmp/host.out" <(grep -v '^attached$' "$tmp/trace.out")); then
  echo "$report"
  fail "an expected event is missing"
fi
echo "$report"
