#pragma once
// How many cores this process may run on: its affinity, not the machine's. Threads beyond that
// only take turns (a test runner or a user may pin the program to two cores of eight).
#include <sched.h>

#include <algorithm>
#include <thread>

namespace molvex_core {

inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cores = sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 0;
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::max(1u, cores);
}

}  // namespace molvex_core
