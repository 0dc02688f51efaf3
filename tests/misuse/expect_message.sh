#!/usr/bin/env bash
# Usage: expect_message.sh "EXPECTED" COMPILER FLAGS... SOURCE
# Compiles SOURCE, which misuses the public headers on purpose, and passes
# when the compilation fails and its first error is the one line the
# headers give for that misuse (EXPECTED, a fixed string), rather than a
# trail of errors from inside them.
set -uo pipefail
expected=$1
shift
output=$("$@" -fsyntax-only 2>&1) && { echo "compiled, but should have been refused:"; echo "$output"; exit 1; }
first=$(grep -m 1 -E 'error' <<< "$output")
if [[ $first != *"$expected"* ]]; then
  echo "the first error is not the headers' message \"$expected\":"
  echo "$output" | head -n 20
  exit 1
fi
echo "refused with: $first"
echo "($(grep -c 'error' <<< "$output") error lines in all)"
