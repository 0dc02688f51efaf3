#!/usr/bin/env bash
# Usage: probes_listed.sh LIBRARY DOCUMENT HAVE_SDT [READELF]
# READELF: binutils' readelf by default (llvm-readelf 14 does not decode the
# notes).
# The library's probe notes (.note.stapsdt, provider qvfs_globals) against
# the probes that DOCUMENT lists (its table rows that begin with a probe's
# name in backquotes): every one listed must be in the library, and every
# one in the library listed. Exits 77 (skipped) when the build found no
# <sys/sdt.h> (HAVE_SDT false), and so built none.
set -euo pipefail
lib=$1 doc=$2 have_sdt=$3 readelf=${4:-readelf}
case ${have_sdt^^} in
  1|ON|TRUE|YES) ;;
  *) echo "skipped: built without <sys/sdt.h> (Debian package systemtap-sdt-dev), so without probes"; exit 77 ;;
esac
documented=$(grep -oE '^\| `[a-z_]+` \|' "$doc" | tr -d '|` ' | LC_ALL=C sort -u)
present=$("$readelf" -n "$lib" | awk '/Provider:/ { p = $2 } /Name:/ && p == "qvfs_globals" { print $2 }' |
          LC_ALL=C sort -u)
[ -n "$documented" ] || { echo "no probe listed in $doc"; exit 1; }
[ -n "$present" ] || { echo "no qvfs_globals probe note in $lib"; exit 1; }
status=0
if missing=$(LC_ALL=C comm -23 <(echo "$documented") <(echo "$present")) && [ -n "$missing" ]; then
  echo "listed in $doc but not in the library:"; echo "$missing"; status=1
fi
if unlisted=$(LC_ALL=C comm -13 <(echo "$documented") <(echo "$present")) && [ -n "$unlisted" ]; then
  echo "in the library but not listed in $doc:"; echo "$unlisted"; status=1
fi
[ $status -eq 0 ] && echo "$(echo "$present" | wc -l) probes in the library, each listed: $(echo $present)"
exit $status
