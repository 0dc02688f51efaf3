# Whether the atomic operations the library uses link on their own, or need
# libatomic: on riscv64 GCC calls it for the read-modify-write of a byte
# (exchange of an atomic<bool>), on armel for any 64-bit atomic. Tried by
# linking, so that libatomic is linked exactly where the toolchain needs it.
include(CheckCXXSourceCompiles)

set(_qvfs_atomics_source [[
#include <atomic>
#include <cstdint>
std::atomic<bool> flag{false};
std::atomic<std::uint32_t> word{0};
std::atomic<std::uint64_t> wide{0};
std::atomic<void*> pointer{nullptr};
int main() {
  void* expected = nullptr;
  const bool swapped = pointer.compare_exchange_strong(expected, &flag);
  return flag.exchange(true) + static_cast<int>(word.fetch_or(1) + wide.fetch_add(1) +
                                                wide.exchange(2) + wide.fetch_and(3)) + swapped;
}
]])

# Sets QVFS_GLOBALS_ATOMICS_LIBRARIES to what a target that holds the
# library's atomics links: nothing, or libatomic.
set(CMAKE_REQUIRED_QUIET ON)
set(CMAKE_REQUIRED_FLAGS -std=c++20)
check_cxx_source_compiles("${_qvfs_atomics_source}" QVFS_GLOBALS_ATOMICS_WITHOUT_LIBATOMIC)
set(QVFS_GLOBALS_ATOMICS_LIBRARIES "")
if(NOT QVFS_GLOBALS_ATOMICS_WITHOUT_LIBATOMIC)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_qvfs_atomics_source}" QVFS_GLOBALS_ATOMICS_WITH_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT QVFS_GLOBALS_ATOMICS_WITH_LIBATOMIC)
    message(FATAL_ERROR "the atomic operations of qvfs_globals link neither alone nor with libatomic")
  endif()
  message(STATUS "qvfs_globals: its atomic operations need libatomic")
  set(QVFS_GLOBALS_ATOMICS_LIBRARIES atomic)
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
