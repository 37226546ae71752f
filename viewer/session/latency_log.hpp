#pragma once
// For measuring tools: with MOLVEX_LATENCY_LOG naming a file, every native session switches its
// latency probe on from the start, and its loop moves the analysed samples into that file once a
// second, one JSON object a line (the keys of the page's latency command). No page is involved,
// so a harness outside the program can read glass-to-glass figures of a real session.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "viewer/latency_sample.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {

// The file named by MOLVEX_LATENCY_LOG; nothing when unset or empty.
std::optional<std::string> latency_log_path_from_env();

// Removes the samples whose analysis is complete from the front of the queue, oldest first; a
// sample still being analysed and everything after it stay for the next call.
std::vector<LatencyReading> take_latency_samples(VideoShared& shared);

// One sample as a JSON line (no newline): capture (0 when none was read), recv, assembled, decoded,
// presented, probe (brightness or null), est.
std::string latency_log_line(const LatencyReading& reading);

// Appends the samples to the file, one line each; false when the file cannot be written.
bool append_latency_log(const std::string& path, const std::vector<LatencyReading>& readings);

}  // namespace molvex_viewer
