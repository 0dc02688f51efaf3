#!/usr/bin/env bash
# Cross-builds qvfs_globals and its test suite for other Debian architectures
# with Debian's cross compilers, and runs the tests under qemu-user (i386's
# on the amd64 kernel itself, see runs_natively).
# Usage: cross-test.sh [ARCH...]   (default: i386 arm64 s390x armhf riscv64)
#
# Each architecture's Boost and GoogleTest come from the archive's packages
# for that architecture, unpacked into build/cross/ARCH/sysroot rather than
# installed: a foreign package installed with dpkg must be the very version
# of the host's, which the archive does not carry for every architecture at
# every moment. The C and C++ runtimes are the cross toolchain's.
#
# Tests that cannot work under qemu-user carry the ctest label
# `not-under-qemu` (its reason is in tests/CMakeLists.txt) and are skipped
# here only; a few more are left out on one architecture, or expected to
# fail there, each with its reason (arch_exclusions, known_failures).
# riscv64 has no Boost in bookworm: there the library alone is
# built (its objects, the link with the version script, libatomic as the
# CMake check decides), not run. Prints a table at the end; fails if any
# architecture fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=(i386 arm64 s390x armhf riscv64)
jobs=${CROSS_JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4

# arch | compiler triplet | multiarch triplet | qemu | CMAKE_SYSTEM_PROCESSOR
table=(
  "i386|i686-linux-gnu|i386-linux-gnu|qemu-i386|i686"
  "arm64|aarch64-linux-gnu|aarch64-linux-gnu|qemu-aarch64|aarch64"
  "s390x|s390x-linux-gnu|s390x-linux-gnu|qemu-s390x|s390x"
  "armhf|arm-linux-gnueabihf|arm-linux-gnueabihf|qemu-arm|armv7l"
  "riscv64|riscv64-linux-gnu|riscv64-linux-gnu|qemu-riscv64|riscv64"
)
lookup() {
  local entry
  for entry in "${table[@]}"; do
    [ "${entry%%|*}" = "$1" ] && { echo "$entry"; return; }
  done
  echo "cross-test: unknown architecture $1" >&2; exit 2
}

# The target's libraries: Boost.Thread with what its CMake package asks for,
# and GoogleTest.
sysroot_packages=(
  libboost1.74-dev libboost-thread1.74-dev libboost-thread1.74.0
  libboost-atomic1.74-dev libboost-atomic1.74.0 libboost-chrono1.74-dev libboost-chrono1.74.0
  libboost-date-time1.74-dev libboost-date-time1.74.0 libboost-serialization1.74-dev
  libboost-serialization1.74.0 libboost-system1.74-dev libboost-system1.74.0
  libgtest-dev systemtap-sdt-dev
)

install_tools() {
  local want=(qemu-user cmake make pkg-config libboost-dev) arch triplet missing=()
  for arch in "${archs[@]}"; do
    IFS='|' read -r _ triplet _ _ _ < <(lookup "$arch")
    want+=("g++-$triplet")
  done
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  local foreign_missing=no
  for arch in "${archs[@]}"; do
    [ "$arch" = riscv64 ] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" || foreign_missing=yes
  done
  [ ${#missing[@]} -eq 0 ] && [ $foreign_missing = no ] && return
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross-test: needs root to install ${missing[*]} and add the architectures" >&2; exit 1
  fi
  for arch in "${archs[@]}"; do
    [ "$arch" = riscv64 ] || dpkg --add-architecture "$arch"
  done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
}

make_sysroot() {
  local arch=$1 multiarch=$2 sysroot=$3 debs=$3.debs
  [ -f "$sysroot/.complete" ] && return
  rm -rf "$sysroot" "$debs"
  mkdir -p "$sysroot" "$debs"
  (cd "$debs" && apt-get download -qq "${sysroot_packages[@]/%/:$arch}" > /dev/null)
  local deb
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  rm -rf "$debs"
  # The -dev packages' .so links point into /usr/lib/MULTIARCH: make them
  # lead into the sysroot.
  local link
  while IFS= read -r link; do
    case $(readlink "$link") in
      /*) ln -sf "$sysroot$(readlink "$link")" "$link" ;;
    esac
  done < <(find "$sysroot/usr/lib/$multiarch" -maxdepth 1 -type l)
  touch "$sysroot/.complete"
}

# i386 code runs on the amd64 kernel itself. qemu-i386 7.2 (bookworm) hangs
# in the first pthread_create of any i386 program, so i386 programs are run
# natively wherever the kernel can: they name the cross toolchain's loader
# as their interpreter, so that a test's child process runs as well.
runs_natively() {
  [ "$1" = i386 ] && [ "$(uname -m)" = x86_64 ] &&
    /usr/i686-linux-gnu/lib/ld-linux.so.2 --version > /dev/null 2>&1
}

write_toolchain() {
  local file=$1 triplet=$2 multiarch=$3 qemu=$4 processor=$5 sysroot=$6 native=$7
  if [ "$native" = yes ]; then
    echo "set(CMAKE_EXE_LINKER_FLAGS_INIT \"-Wl,--dynamic-linker=/usr/$triplet/lib/ld-linux.so.2 -Wl,-rpath,/usr/$triplet/lib\")" > "$file"
  else
    echo "set(CMAKE_CROSSCOMPILING_EMULATOR $qemu)" > "$file"
  fi
  cat >> "$file" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_LIBRARY_ARCHITECTURE $multiarch)
set(CMAKE_FIND_ROOT_PATH $sysroot /usr/$triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# Tests left out on one architecture only, each with its reason:
# arch|ctest regex|reason
arch_exclusions=(
  "arm64|/SeqCst|qemu-aarch64 7.2 on an x86-64 host runs stlr and ldar without their store-load order (a seq_cst store-buffering litmus test shows it), on which the all-atomic mode rests"
)
# Failures known on one architecture, reported but not fatal, with what would
# fix them; the step says so when one of them passes.
known_failures=()

# Joins the regexes of ENTRIES (arch|regex|reason) for ARCH with |.
regex_for() {
  local arch=$1 entry out=""; shift
  for entry in "$@"; do
    IFS='|' read -r a regex _ <<< "$entry"
    [ "$a" = "$arch" ] && out=${out:+$out|}$regex
  done
  echo "$out"
}

results=()
status=0
install_tools
for arch in "${archs[@]}"; do
  IFS='|' read -r _ triplet multiarch qemu processor < <(lookup "$arch")
  dir=$top/build/cross/$arch
  mkdir -p "$dir"
  log=$dir/log.txt
  : > "$log"
  echo "== $arch: cross-build with $triplet-g++"
  start=$(date +%s)
  # The target's loader and C/C++ runtimes, from the cross toolchain. The C
  # library is named for the emulated programs too: where the target's own
  # libc6 is installed as well (a cross package build's dependencies), the
  # loader would otherwise find that one, of another build than itself, and
  # threaded programs crash.
  export QEMU_LD_PREFIX=/usr/$triplet QEMU_SET_ENV=LD_LIBRARY_PATH=/usr/$triplet/lib

  if [ "$arch" = riscv64 ]; then
    if bash "$top/scripts/cross-library.sh" "$triplet" "$dir/library" >> "$log" 2>&1; then
      results+=("$arch|library only (no Boost in bookworm)|not run|-|$(tail -n 2 "$log" | head -n 1); $(tail -n 1 "$log" | sed 's/.*; //')|$(( $(date +%s) - start ))")
    else
      status=1; tail -n 30 "$log"
      results+=("$arch|FAILED|-|-|-|$(( $(date +%s) - start ))")
    fi
    continue
  fi

  sysroot=$dir/sysroot
  make_sysroot "$arch" "$multiarch" "$sysroot" >> "$log" 2>&1
  native=no; runs_natively "$arch" && native=yes
  if [ $native = yes ]; then
    echo "   tests run on the amd64 kernel (IA32 compatibility)"; runner=()
  else
    echo "   tests run under $qemu"; runner=("$qemu")
  fi
  write_toolchain "$dir/toolchain.cmake" "$triplet" "$multiarch" "$qemu" "$processor" "$sysroot" "$native"
  if ! { cmake -S "$top" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
           -DQVFS_GLOBALS_BUILD_TESTS=ON -DQVFS_GLOBALS_BUILD_EXAMPLES=ON >> "$log" 2>&1 &&
         cmake --build "$dir/build" -j "$jobs" >> "$log" 2>&1; }; then
    status=1; tail -n 30 "$log"
    results+=("$arch|FAILED|-|-|-|$(( $(date +%s) - start ))")
    continue
  fi
  built_at=$(date +%s)

  fence=$("${runner[@]}" "$dir/build/tests/qvfs_fence_mode" 2>&1) || fence="qvfs_fence_mode failed: $fence"

  select=()
  [ $native = yes ] || select+=(-LE not-under-qemu)
  excluded=$(regex_for "$arch" "${arch_exclusions[@]}")
  known=$(regex_for "$arch" "${known_failures[@]}")
  leave_out=$excluded${known:+${excluded:+|}$known}
  [ -n "$leave_out" ] && select+=(-E "$leave_out")
  ctest_out=$dir/ctest.txt
  ctest --test-dir "$dir/build" -j "$jobs" --output-on-failure "${select[@]}" > "$ctest_out" 2>&1 ||
    { status=1; tail -n 60 "$ctest_out"; }
  cat "$ctest_out" >> "$log"
  summary=$(grep -E '^[0-9]+% tests passed' "$ctest_out" || echo "ctest did not finish")
  count() { ctest --test-dir "$dir/build" -N "$@" | sed -n 's/^Total Tests: //p'; }
  tests=$summary
  [ $native = yes ] || tests+="; skipped: $(count -L not-under-qemu) not-under-qemu"
  [ -n "$excluded" ] && tests+=", $(count -R "$excluded") $arch-excluded"
  self_skipped=$(grep -c -E 'Test +#[0-9]+: .*\*\*\*Skipped' "$ctest_out" || true)
  tests+="; $self_skipped skipped themselves"
  if [ -n "$known" ]; then
    if ctest --test-dir "$dir/build" --output-on-failure -R "$known" >> "$log" 2>&1; then
      tests+="; a known failure NOW PASSES: remove it from known_failures"
    else
      tests+="; $(count -R "$known") known failure"
    fi
  fi
  if grep -q -E 'Test +#[0-9]+: exported_symbols \.+ +Passed' "$ctest_out"; then
    symbols="exported_symbols passed"
  else
    symbols="exported_symbols FAILED"; status=1
  fi
  results+=("$arch|yes|$tests|$fence|$symbols|$(( built_at - start ))+$(( $(date +%s) - built_at ))")
done

echo
echo "time: seconds to build + seconds to test"
printf '%-8s | %-5s | %-110s | %-30s | %-24s | %s\n' arch built tests "fence mode" symbols time
for r in "${results[@]}"; do
  IFS='|' read -r a b t f s secs <<< "$r"
  printf '%-8s | %-5s | %-110s | %-30s | %-24s | %s\n' "$a" "$b" "$t" "$f" "$s" "$secs"
done
echo "skipped under qemu, label not-under-qemu (tests/CMakeLists.txt):"
awk '/^set\(QVFS_NOT_UNDER_QEMU_/ { name = substr($1, 25); next }
     name != "" { sub(/^ *"/, ""); sub(/"\)$/, ""); print "  " name ": " $0; name = "" }' \
  "$top/tests/CMakeLists.txt"
echo "left out on one architecture, and known failures:"
for entry in "${arch_exclusions[@]}" "${known_failures[@]}"; do
  IFS='|' read -r a regex reason <<< "$entry"
  echo "  $a: $regex: $reason"
done
exit $status
