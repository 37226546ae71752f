#include "core/base/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace molvex_core {

namespace {
id_t priority_self() { return id_t(syscall(SYS_gettid)); }
}  // namespace

int thread_nice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, priority_self());
  return errno ? 0 : nice;
}

int raise_thread_priority(int wanted) {
  const int now = thread_nice();
  wanted = std::clamp(wanted, -20, 19);
  if (wanted >= now) return now;
  if (setpriority(PRIO_PROCESS, priority_self(), wanted) == 0) return thread_nice();
  // Without the privilege: as far as RLIMIT_NICE lets (its limit is 20 - the lowest nice allowed).
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const int lowest = 20 - int(std::min<rlim_t>(limit.rlim_cur, 40));
    if (lowest < now) setpriority(PRIO_PROCESS, priority_self(), std::max(wanted, lowest));
  }
  return thread_nice();
}

}  // namespace molvex_core
