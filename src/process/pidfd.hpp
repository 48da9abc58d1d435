// Process descriptors (pidfds): a descriptor that stands for one process,
// never for a later one that takes its pid, and becomes readable once that
// process has exited. Internal to the process layer.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace velloran::pidfd {

// The calls go through syscall(2): glibc 2.36 declares them for C only. -1
// where the kernel has no pidfds (before Linux 5.3) or the process is gone.
inline int open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
inline int send_signal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0U));
}

// Whether the process has exited, after waiting up to `wait` for it; -1 with
// errno set when poll fails.
inline int exited_within(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace velloran::pidfd
