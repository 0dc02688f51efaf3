// A sandbox entered late: a seccomp filter that refuses some system calls to
// the calling thread and the threads it makes afterwards.
#ifndef QVFS_GLOBALS_TESTS_SECCOMP_FILTER_H
#define QVFS_GLOBALS_TESTS_SECCOMP_FILTER_H

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace qvfs_test {

// Installs a filter that makes the given system calls fail with EPERM.
// False where the filter cannot be installed (qemu-user refuses a guest's).
inline bool refuse_syscalls(const std::vector<long>& numbers) {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (long nr : numbers) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace qvfs_test

#endif  // QVFS_GLOBALS_TESTS_SECCOMP_FILTER_H
