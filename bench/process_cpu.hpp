#pragma once
// The process's CPU time, every thread's, so work handed to io and blocking threads counts.

#include <sys/resource.h>

namespace kestovan::bench {

// User and system CPU time of the whole process, in microseconds.
inline double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace kestovan::bench
