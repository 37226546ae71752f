#pragma once
// Scheduling priority of our own threads. On Linux a nice value belongs to one thread, and a thread
// starts with its creator's: raising a thread before it starts its helpers raises them too.
#include <chrono>
#include <optional>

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

// On a core shared with the encoder and the X server, a thread that wakes for a moment's work (the
// capture after a change, the sender after a frame) otherwise waits out the running thread's whole
// time slice (about 3 ms by default) before it runs. The scheduler (Linux 6.12 and later) lets a
// thread ask for a shorter slice: it then runs soon after it wakes, and is itself preempted sooner.
constexpr std::chrono::microseconds kShortWorkSlice{100};
// The encoder's frame takes several slices; a shorter one lets the X server it shares a core with draw
// the next picture and answer the capture in between rather than after a whole default slice.
constexpr std::chrono::microseconds kEncoderSlice{1000};

// Asks for `slice` as the calling thread's time slice (the kernel keeps it within 0.1-100 ms),
// keeping its nice value; threads it starts afterwards inherit it. False where the kernel has no
// such slice (before 6.12) or refused.
bool request_thread_slice(std::chrono::microseconds slice);
// The calling thread's slice: the one asked for, or the kernel's default; nullopt where the kernel
// does not say.
std::optional<std::chrono::microseconds> thread_slice();

}  // namespace molvex_core
