#pragma once
// Scheduling priority of our own threads. On Linux a nice value belongs to one thread, and a thread
// starts with its creator's: raising a thread before it starts its helpers raises them too.
namespace molvex_core {

// The picture's path (capture, encode, send) runs before the toolkit's threads (nice 0), so a busy
// user interface or page cannot hold a frame back.
constexpr int kMediaThreadNice = -5;

// Lowers the calling thread's nice value towards `wanted` (-20..19; lower runs first) as far as the
// process may (RLIMIT_NICE, or the privilege to ignore it); never raises it. The nice value in
// effect afterwards.
int raise_thread_priority(int wanted);
// The calling thread's nice value.
int thread_nice();

}  // namespace molvex_core
