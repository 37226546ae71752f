#pragma once
// Process-wide memory settings for glibc and the kernel, applied at the top of main() before any
// thread exists (glibc settles its arena limit once a ninth arena would be made).
#include <optional>
#include <string>

namespace molvex_app {

// The most malloc arenas the process keeps. glibc's default is eight per core (64 here), one per
// thread that allocates; a session starts some 30 threads, and every arena keeps its own free
// chunks (7 MB of them during a 1080p session, against 0.3 MB with two arenas). Four leave room
// for the busiest threads (network, decoder, render) to allocate side by side.
inline constexpr int kMallocArenas = 4;

// Allocations from this size up get pages of their own, given back when freed. glibc otherwise
// raises the size each time such a block is freed (up to 32 MB), so the capture's pictures and the
// encoder's buffers, made anew at every reopen and every new picture size, come from the arenas,
// where their freed pages stay: 1000 quality and display switches at 1080p left some 240 MB free
// there (RSS 45 -> 284 MB; 45 -> 65 MB at a fixed size).
inline constexpr int kMallocMmapThreshold = 1 << 20;

// Caps the malloc arenas, fixes the size from which blocks are mapped on their own, and turns
// transparent huge pages off for this process and the processes it starts. x264 asks for huge
// pages for each buffer of 2 MB or more; its bit-stream buffers (a 1080p frame's worst case, about
// 8 MB each, of which a frame uses kilobytes) then each hold a whole 2 MB page, some 10 MB of the
// host's memory during a 1080p session. Returns what did not take effect, if anything.
std::optional<std::string> limit_process_memory();

}  // namespace molvex_app
