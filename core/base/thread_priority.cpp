#include "core/base/thread_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace molvex_core {

namespace {
id_t priority_self() { return id_t(syscall(SYS_gettid)); }

// The kernel's sched_attr (no glibc wrapper in Debian 12). For the fair scheduler, `runtime` is the
// thread's slice in nanoseconds (0: the default) and `nice` its nice value, both set at once.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

// The shortest slice the kernel gives.
constexpr std::chrono::microseconds kLeastSlice{100};

std::optional<SchedAttr> sched_attr_self() {
  SchedAttr attr;
  if (syscall(SYS_sched_getattr, 0, &attr, unsigned(sizeof attr), 0u) != 0) return std::nullopt;
  return attr;
}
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

std::optional<std::chrono::microseconds> thread_slice() {
  auto attr = sched_attr_self();
  // A kernel without own slices reports none for the fair scheduler.
  if (!attr || attr->policy != SCHED_OTHER || attr->runtime == 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(attr->runtime));
}

bool request_thread_slice(std::chrono::microseconds slice) {
  auto attr = sched_attr_self();
  // Only a thread under the fair scheduler: a real-time policy someone gave it stays as it is.
  if (!attr || attr->policy != SCHED_OTHER) return false;
  // The attributes read back: the nice value stays what it is (the call sets both).
  attr->size = sizeof(SchedAttr);
  attr->flags = 0;
  attr->runtime = std::uint64_t(std::chrono::nanoseconds(std::max(slice, std::chrono::microseconds(1))).count());
  if (syscall(SYS_sched_setattr, 0, &*attr, 0u) != 0) return false;
  // An older kernel takes the call and ignores the slice; this one may have raised it to its least.
  auto now = thread_slice();
  return now && *now <= std::max(slice, kLeastSlice);
}

}  // namespace molvex_core
