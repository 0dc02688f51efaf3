#!/usr/bin/env bash
# Builds the Debian source package (3.0 (quilt): an upstream tarball made
# with git archive, see debian/README.source) and the binary packages
# (libqvfs-globals1, libqvfs-globals-dev), checks them with lintian (any
# error or warning fails), then unpacks the binary packages into a scratch
# root and builds and runs the consumer host against that root, with
# find_package and with pkg-config. Installs nothing. The test suite is not
# run here (nocheck: scripts/test-all.sh runs it); a package build without
# nocheck runs it.
# Usage: package-deb.sh [OUTPUT_DIR]  (default build/deb; it receives the
# source and binary packages once every check has passed)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
keep=$(mkdir -p "${1:-$top/build/deb}" && cd "${1:-$top/build/deb}" && pwd)
cd "$top"
bash scripts/ensure-deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { echo "== $*"; }
fail() { echo "package-deb: $*" >&2; exit 1; }

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
project_version=$(sed -n -E '/^project\(qvfs_globals/,/\)/s/^ *VERSION +([0-9.]+).*/\1/p' CMakeLists.txt)
[ "$upstream" = "$project_version" ] ||
  fail "debian/changelog is at $upstream but CMakeLists.txt at $project_version; add a changelog entry"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
jobs=$(nproc); (( jobs > 4 )) && jobs=4

# The upstream tarball: the release tag's tree when the tag exists and the
# tree outside debian/ is the tagged one; otherwise the working tree's state
# of every file git tracks (a new file counts once it is added), so that
# uncommitted edits are packaged while developing and build directories are
# not. debian/ is left out of it either way.
out=$work/out
src=$out/qvfs-globals-$upstream
orig=$out/qvfs-globals_$upstream.orig.tar.xz
mkdir -p "$src"
tag=v$upstream
if git rev-parse -q --verify "refs/tags/$tag" > /dev/null &&
   git diff --quiet "$tag" -- . ':(exclude)debian'; then
  step "upstream tarball from the tag $tag"
  git archive --format=tar --prefix="qvfs-globals-$upstream/" "$tag" -- . ':(exclude)debian' |
    xz -6 > "$orig"
else
  step "upstream tarball from the tracked files of the working tree (no tag $tag, or the tree differs from it)"
  git ls-files -z -- . ':(exclude)debian' |
    tar --null -T - --ignore-failed-read --owner=0 --group=0 --sort=name \
        --transform="s|^|qvfs-globals-$upstream/|" -cf - | xz -6 > "$orig"
fi
tar -C "$out" -xf "$orig"
git ls-files -z -- debian | tar --null -T - -cf - | tar -C "$src" -xf -

step "dpkg-source -b"
(cd "$out" && dpkg-source -b "qvfs-globals-$upstream" > /dev/null)

step "dpkg-buildpackage -us -uc -b"
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -us -uc -b > "$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log"
  fail "the package build failed (last lines above)"
fi
grep -E "^dpkg-deb: building package" "$work/build.log"
runtime_deb=$out/libqvfs-globals1_${version}_${arch}.deb
dev_deb=$out/libqvfs-globals-dev_${version}_${arch}.deb
changes=$out/qvfs-globals_${version}_${arch}.changes
dsc=$out/qvfs-globals_${version}.dsc
[ -f "$dsc" ] || fail "dpkg-source made no $dsc"

step "lintian (fails on any error or warning)"
# Two tags no change to the package can settle yet, each left out with its
# reason:
# - initial-upload-closes-no-bugs: the first upload closes its ITP bug,
#   which is filed when a sponsor takes the package on; its number goes into
#   the changelog entry then.
# - newer-standards-version: only from a lintian older than the policy the
#   package follows (bookworm's knows 4.6.2); the package follows the
#   newest debian-policy in the archive, as Standards-Version says.
# LINTIAN names another lintian to run instead (e.g. a newer one, unpacked).
read -r -a lintian_cmd <<< "${LINTIAN:-lintian}"
suppress=initial-upload-closes-no-bugs
"${lintian_cmd[@]}" --version
if [ "$("${lintian_cmd[@]}" --version | sed -n 's/^Lintian v//p')" \< 2.117 ]; then
  suppress+=,newer-standards-version
fi
# lintian leaves its ELF caches in TMPDIR: keep them in the scratch directory.
mkdir "$work/tmp"
if ! TMPDIR=$work/tmp "${lintian_cmd[@]}" --display-info --fail-on error,warning \
       --suppress-tags "$suppress" "$changes" "$dsc"; then
  fail "lintian found errors or warnings (above)"
fi
echo "lintian: no errors, no warnings"

step "package contents"
# The runtime package holds the library and its SONAME link, and only the
# documentation Debian requires besides.
libdir=usr/lib/$multiarch
runtime_files=$(dpkg-deb -c "$runtime_deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' |
                grep -v '^usr/share/doc/libqvfs-globals1/' | sort)
expected="$libdir/libqvfs_globals.so.1
$libdir/libqvfs_globals.so.$upstream"
[ "$runtime_files" = "$expected" ] ||
  fail "libqvfs-globals1 holds, besides its documentation: $runtime_files"

root=$work/root
dpkg-deb -x "$runtime_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"
if [ "$(readlink "$root/$libdir/libqvfs_globals.so")" != libqvfs_globals.so.1 ] ||
   [ "$(readlink "$root/$libdir/libqvfs_globals.so.1")" != "libqvfs_globals.so.$upstream" ]; then
  fail "wrong link chain under $libdir"
fi
# Every public header of the tree (and the generated version.h), and nothing
# else, is in the -dev package.
diff <(cd "$src/include" && { find qvfs_globals -type f; echo qvfs_globals/version.h; } | sort) \
     <(cd "$root/usr/include" && find qvfs_globals -type f | sort) ||
  fail "the headers in libqvfs-globals-dev differ from include/qvfs_globals (above)"
# The -dev package documents the interface and shows a host.
docdir=$root/usr/share/doc/libqvfs-globals-dev
[ -f "$docdir/README.md" ] || [ -f "$docdir/README.md.gz" ] || fail "libqvfs-globals-dev has no README"
for f in CMakeLists.txt host.cpp; do
  [ -f "$docdir/examples/minimal_host/$f" ] || fail "libqvfs-globals-dev lacks examples/minimal_host/$f"
done
echo "libqvfs-globals1: the library and its SONAME link; libqvfs-globals-dev:" \
     "$(find "$root/usr/include/qvfs_globals" -type f | wc -l) headers, the .so link, CMake package, pkg-config file, README, example"

# The consumer must load the unpacked library, not one installed elsewhere.
run_against_root() {
  local exe=$1 resolved
  resolved=$(LD_LIBRARY_PATH=$root/$libdir ldd "$exe" | awk '$1 == "libqvfs_globals.so.1" {print $3}')
  [ "$resolved" = "$root/$libdir/libqvfs_globals.so.1" ] ||
    fail "$exe loads libqvfs_globals.so.1 from '$resolved', not from the unpacked packages"
  LD_LIBRARY_PATH=$root/$libdir "$exe"
}

step "find_package consumer against $root/usr"
cmake -S tests/consumers -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" > /dev/null
found=$(sed -n 's/^qvfs_globals_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
[ "$found" = "$root/$libdir/cmake/qvfs_globals" ] ||
  fail "find_package found qvfs_globals in '$found', not in the unpacked packages"
cmake --build "$work/cmake" > /dev/null
run_against_root "$work/cmake/consumer_host"

step "pkg-config consumer against $root/usr"
# Only the unpacked .pc file is visible. It names /usr itself, so that
# pkg-config prints no -I or -L flags for the system's directories: the
# consumer is pointed at the unpacked root by hand, as /usr would be found.
export PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig
pkg-config --validate qvfs_globals
[ "$(pkg-config --modversion qvfs_globals)" = "$upstream" ] || fail "pkg-config gives another version"
for v in prefix:/usr includedir:/usr/include libdir:/$libdir; do
  [ "$(pkg-config --variable="${v%%:*}" qvfs_globals)" = "${v#*:}" ] ||
    fail "the .pc file's ${v%%:*} is $(pkg-config --variable="${v%%:*}" qvfs_globals), not ${v#*:}"
done
pc_flags=$(pkg-config --cflags --libs qvfs_globals)
[ "$(echo $pc_flags)" = "-lqvfs_globals" ] || fail "pkg-config gives '$pc_flags', not just -lqvfs_globals"
echo "pkg-config --cflags --libs qvfs_globals: $pc_flags"
# shellcheck disable=SC2086
g++ -std=c++17 -o "$work/pc_host" tests/consumers/host.cpp -I"$root/usr/include" -L"$root/$libdir" $pc_flags
run_against_root "$work/pc_host"

# The interface carries no standard-library type (durations cross it as
# nanosecond counts), so a host built on libc++ uses the package, built on
# libstdc++, as it is.
step "libc++ consumer (clang++ -stdlib=libc++) against $root/usr"
clang++ -stdlib=libc++ -std=c++17 -o "$work/libcxx_host" tests/consumers/host.cpp \
  -I"$root/usr/include" -L"$root/$libdir" -lqvfs_globals
ldd "$work/libcxx_host" | grep -q 'libc++\.so' || fail "the libc++ consumer does not load libc++"
run_against_root "$work/libcxx_host"
echo "packages built, lintian clean, consumers ran against the unpacked packages"
cp "$out"/*.deb "$orig" "$dsc" "$out"/qvfs-globals_"$version".debian.tar.* "$changes" \
   "$out"/qvfs-globals_"$version"_"$arch".buildinfo "$keep"/
echo "the source and binary packages are in $keep"
