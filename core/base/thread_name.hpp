#pragma once
// Names of our threads. Linux threads inherit their creator's kernel name, so the kernel name cannot
// tell a thread we named from one we did not: we keep our own per-thread record.
#include <string>
#include <string_view>

namespace molvex_core {

// Records the calling thread as the process's main thread (call once, early in main).
void mark_main_thread();
// Gives the calling thread a name: kept whole for reports, cut to 15 bytes for the kernel.
void set_thread_name(std::string_view name);
// The calling thread's given name; "main" for the main thread without one; "?" otherwise.
std::string current_thread_name();

}  // namespace molvex_core
