#!/usr/bin/env bash
# Cross-builds qvfs_globals and its test suite for other Debian architectures
# with Debian's cross compilers, and runs the tests under qemu-user (i386's
# on the amd64 kernel itself, see runs_natively).
# Usage: cross-test.sh [ARCH...]
#   (default: i386 arm64 s390x armhf armel riscv64 ppc64el mips64el)
#
# Nothing of the target's own Boost or GoogleTest is needed: the library and
# its tests use Boost's headers only, which are the same on every
# architecture (the host's are linked into build/cross/ARCH/sysroot with
# their CMake package), and GoogleTest is built there from the host's
# sources (/usr/src/googletest) with the cross compiler. The C and C++
# runtimes are the cross toolchain's.
#
# Tests that cannot work under qemu-user carry the ctest label
# `not-under-qemu` (its reason is in tests/CMakeLists.txt) and are skipped
# here only; a few more are left out of the ordinary run on one
# architecture, or expected to fail there, each with its reason
# (arch_exclusions, known_failures). What qemu can show about memory order
# is measured, not assumed: a store-buffering litmus test of seq_cst
# atomics runs on every architecture, unpinned and on one host CPU, and its
# counts are printed. Where the unpinned count shows qemu breaking seq_cst
# (arm64), the all-atomic fence mode's cases run pinned to one host CPU
# instead, where they can check interleavings only. Prints a table at the
# end; fails if any architecture fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=(i386 arm64 s390x armhf armel riscv64 ppc64el mips64el)
jobs=${CROSS_JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4

# arch | compiler triplet | multiarch triplet | qemu | CMAKE_SYSTEM_PROCESSOR
table=(
  "i386|i686-linux-gnu|i386-linux-gnu|qemu-i386|i686"
  "arm64|aarch64-linux-gnu|aarch64-linux-gnu|qemu-aarch64|aarch64"
  "s390x|s390x-linux-gnu|s390x-linux-gnu|qemu-s390x|s390x"
  "armhf|arm-linux-gnueabihf|arm-linux-gnueabihf|qemu-arm|armv7l"
  "armel|arm-linux-gnueabi|arm-linux-gnueabi|qemu-arm|armv5tel"
  "riscv64|riscv64-linux-gnu|riscv64-linux-gnu|qemu-riscv64|riscv64"
  "ppc64el|powerpc64le-linux-gnu|powerpc64le-linux-gnu|qemu-ppc64le|ppc64le"
  "mips64el|mips64el-linux-gnuabi64|mips64el-linux-gnuabi64|qemu-mips64el|mips64"
)
lookup() {
  local entry
  for entry in "${table[@]}"; do
    [ "${entry%%|*}" = "$1" ] && { echo "$entry"; return; }
  done
  echo "cross-test: unknown architecture $1" >&2; exit 2
}

install_tools() {
  local want=(qemu-user cmake make libboost-dev libgtest-dev systemtap-sdt-dev) arch triplet missing=()
  for arch in "${archs[@]}"; do
    IFS='|' read -r _ triplet _ _ _ < <(lookup "$arch")
    want+=("g++-$triplet")
  done
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross-test: needs root to install ${missing[*]}" >&2; exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
}

# The host's Boost headers and their CMake package (which finds the headers
# relative to its own place), and GoogleTest built for the target.
host_multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
make_sysroot() {
  local sysroot=$1 multiarch=$2 toolchain=$3 package
  [ -f "$sysroot/.complete" ] && return
  rm -rf "$sysroot" "$sysroot.gtest"
  mkdir -p "$sysroot/usr/include" "$sysroot/usr/lib/$multiarch/cmake"
  ln -s /usr/include/boost "$sysroot/usr/include/boost"
  # <sys/sdt.h> (systemtap-sdt-dev) is the same text for every architecture,
  # but lives in the host's multiarch directory, which cross compilers skip.
  mkdir -p "$sysroot/usr/include/sys"
  cp /usr/include/"$host_multiarch"/sys/sdt.h /usr/include/"$host_multiarch"/sys/sdt-config.h \
    "$sysroot/usr/include/sys/"
  for package in /usr/lib/"$host_multiarch"/cmake/{Boost,boost_headers}-[0-9]*; do
    cp -r "$package" "$sysroot/usr/lib/$multiarch/cmake/"
  done
  cmake -S /usr/src/googletest -B "$sysroot.gtest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$sysroot/usr"
  cmake --build "$sysroot.gtest" -j "$jobs"
  cmake --install "$sysroot.gtest"
  rm -rf "$sysroot.gtest"
  touch "$sysroot/.complete"
}

# i386 code runs on the amd64 kernel itself wherever the kernel can (no
# emulation, so the real hardware's order and real threads): its programs
# name the cross toolchain's loader as their interpreter, so that a test's
# child process runs as well.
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
# arm64's all-atomic cases are not here: they run pinned (below).
arch_exclusions=()
# The all-atomic fence mode's multi-threaded cases rest on seq_cst's
# store-load order. Where qemu breaks it across host CPUs they leave the
# ordinary run and run again pinned to one host CPU, where each thread's own
# store and load stay in order but nothing can show a reordering the
# target's hardware might make: a check of the protocol's interleavings
# only. That is so on every architecture whose litmus count on all host
# CPUs is not 0 in this run, and always on the ones below, where it was
# seen: a count of 0 in one run does not show that qemu keeps the order (a
# run on two busy host CPUs has shown 0 on arm64, against 13,042 per
# 1,000,000 on fifteen).
pinned_regex=/SeqCst
pinned_always=(arm64)
litmus_rounds=${CROSS_LITMUS_ROUNDS:-1000000}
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
litmus_lines=()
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

  sysroot=$dir/sysroot
  native=no; runs_natively "$arch" && native=yes
  if [ $native = yes ]; then
    echo "   tests run on the amd64 kernel (IA32 compatibility)"; runner=()
  else
    echo "   tests run under $qemu"; runner=("$qemu")
  fi
  write_toolchain "$dir/toolchain.cmake" "$triplet" "$multiarch" "$qemu" "$processor" "$sysroot" "$native"
  if ! { make_sysroot "$sysroot" "$multiarch" "$dir/toolchain.cmake" >> "$log" 2>&1 &&
         cmake -S "$top" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
           -DQVFS_GLOBALS_BUILD_TESTS=ON -DQVFS_GLOBALS_BUILD_EXAMPLES=ON >> "$log" 2>&1 &&
         cmake --build "$dir/build" -j "$jobs" >> "$log" 2>&1; }; then
    status=1; tail -n 30 "$log"
    results+=("$arch|FAILED|-|-|-|$(( $(date +%s) - start ))")
    continue
  fi
  built_at=$(date +%s)

  fence=$("${runner[@]}" "$dir/build/tests/qvfs_fence_mode" 2>&1) || fence="qvfs_fence_mode failed: $fence"

  # The litmus test, on all host CPUs and on one.
  litmus=$dir/build/tests/qvfs_store_buffering
  free_sb=$("${runner[@]}" "$litmus" "$litmus_rounds" 2>&1) || free_sb="failed: $free_sb"
  pinned_sb=$(taskset -c 0 "${runner[@]}" "$litmus" "$litmus_rounds" 2>&1) || pinned_sb="failed: $pinned_sb"
  litmus_lines+=("$(printf '  %-8s seq_cst store buffering, both loads 0 (forbidden): %s rounds on all host CPUs, %s on one' \
                   "$arch" "$free_sb" "$pinned_sb")")
  pin=no
  case $free_sb in
    "0 of "*) ;;
    *) [ $native = no ] && pin=yes ;;
  esac
  [[ " ${pinned_always[*]} " = *" $arch "* ]] && pin=yes
  if [ $native = no ] && [[ $pinned_sb != "0 of "* ]]; then
    status=1; echo "   the litmus test shows reordering even on one host CPU: $pinned_sb"
  fi

  select=()
  [ $native = yes ] || select+=(-LE not-under-qemu)
  excluded=$(regex_for "$arch" "${arch_exclusions[@]}")
  [ $pin = yes ] && excluded=${excluded:+$excluded|}$pinned_regex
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
  self_skipped=$(grep -c -E 'Test +#[0-9]+: .*\*\*\*Skipped' "$ctest_out" || true)
  tests+="; $self_skipped skipped themselves"
  if [ $pin = yes ]; then
    pinned_out=$dir/ctest-pinned.txt
    if taskset -c 0 ctest --test-dir "$dir/build" --output-on-failure -R "$pinned_regex" \
         -LE not-under-qemu > "$pinned_out" 2>&1; then
      pinned_summary=$(grep -E '^[0-9]+% tests passed' "$pinned_out" | sed 's/,.*out of/ of/')
    else
      status=1; tail -n 60 "$pinned_out"
      pinned_summary=$(grep -E '^[0-9]+% tests passed' "$pinned_out" || echo "ctest did not finish")
    fi
    cat "$pinned_out" >> "$log"
    tests+="; all-atomic cases on one host CPU (interleavings only): $pinned_summary"
  fi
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
printf '%-8s | %-5s | %-150s | %-30s | %-24s | %s\n' arch built tests "fence mode" symbols time
for r in "${results[@]}"; do
  IFS='|' read -r a b t f s secs <<< "$r"
  printf '%-8s | %-5s | %-150s | %-30s | %-24s | %s\n' "$a" "$b" "$t" "$f" "$s" "$secs"
done
echo "litmus test (tests/cross/store_buffering.cpp):"
for l in "${litmus_lines[@]}"; do echo "$l"; done
echo "  where the count on all host CPUs is not 0, and on ${pinned_always[*]} (where it has been seen), $pinned_regex ran apart, pinned to one host CPU"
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
