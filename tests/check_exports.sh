#!/usr/bin/env bash
# Usage: check_exports.sh LIBRARY EXPECTED_SYMBOLS SONAME [NM]
# Compares the library's dynamic symbol table with the committed list of
# exported names, looks for names that must stay private, and checks the
# SONAME. Prints what differs; fails on any difference. NM is the nm that
# reads the library's architecture (a cross build's), nm by default.
set -euo pipefail
lib=$1 expected=$2 soname=$3 nm=${4:-nm}
status=0

# std::int64_t's spelling in demangled names follows the word size.
case $(readelf -h "$lib" | sed -n -E 's/^ *Class: *//p') in
  ELF64) int64=long ;;
  ELF32) int64='long long' ;;
  *) echo "cannot tell the ELF class of $lib"; exit 1 ;;
esac

# Demangled after the versions are cut off: llvm-nm leaves versioned names
# mangled.
actual=$("$nm" -D --defined-only "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //; s/@@?[A-Z0-9_.]+$//' |
         c++filt | LC_ALL=C sort -u)
wanted=$(grep -v -E '^(#|$)' "$expected" | sed "s/{int64}/$int64/g" | LC_ALL=C sort -u)
if [ -z "$actual" ]; then
  echo "no exported symbols read from $lib"; exit 1
fi
if ! difference=$(diff <(printf '%s\n' "$wanted") <(printf '%s\n' "$actual")); then
  echo "exported symbols differ from $expected ('<' expected only, '>' exported only):"
  printf '%s\n' "$difference" | grep -E '^[<>]'
  status=1
fi

# Private to the library, whatever the list says.
private='FSProgressDispatcher|handler_list|handler_list_mutex|dispatcher_holder|HandlerList|HazardDomain|HazardNode|ReaderRecord|reader_record|detail::|boost::|std::'
if leaked=$(printf '%s\n' "$actual" | grep -E "$private" | grep -v -E '\(boost::(shared|weak)_ptr<qv::shared::fs::FSProgressCallback>\)$'); then
  echo "private names exported:"; printf '%s\n' "$leaked"; status=1
fi

got_soname=$(readelf -d "$lib" | sed -n -E 's/.*\(SONAME\).*\[(.*)\]/\1/p')
if [ "$got_soname" != "$soname" ]; then
  echo "SONAME is '$got_soname', expected '$soname'"; status=1
fi

[ $status -eq 0 ] && echo "$(printf '%s\n' "$actual" | wc -l) exported names as listed; SONAME $got_soname"
exit $status
