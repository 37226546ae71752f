/*
 * Bridges the latency probe to a log file. The file name comes from the environment. Finished
 * samples leave the shared queue in order, and each becomes one compact JSON object. A batch goes
 * to the file with a single append.
 */
#include "viewer/session/latency_log.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace molvex_viewer {

std::optional<std::string> latency_log_path_from_env() {
  const char* v = std::getenv("MOLVEX_LATENCY_LOG");
  // An empty value counts as unset, just like a missing one.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::vector<LatencyReading> take_latency_samples(VideoShared& shared) {
  std::lock_guard lock(shared.samples_mutex);
  std::vector<LatencyReading> out;
  while (!shared.samples.empty()) {
    const LatencySample& s = shared.samples.front();
    std::optional<ProbeResult> probe = s.probe ? s.probe->read() : std::nullopt;
    // Stopping at the first unfinished sample keeps the output in queue order; any finished
    // samples behind it wait for the next call.
    if (!probe) break;  // the render thread has not analysed it yet
    LatencyReading r;
    r.probe = probe;
    r.received_ms = s.received_ms;
    r.assembled_ms = s.assembled_ms;
    r.decoded_ms = s.decoded_ms;
    r.presented_ms = s.presented_ms;
    r.estimated = s.estimated;
    r.steps = s.steps;
    out.push_back(r);
    shared.samples.pop_front();
  }
  return out;
}

std::string latency_log_line(const LatencyReading& r) {
  nlohmann::ordered_json j;
  const bool capture = r.probe && r.probe->capture_valid;
  const bool brightness = r.probe && r.probe->brightness_valid;
  // With no valid capture time this field is 0, whereas probe below becomes null.
  j["capture"] = capture ? r.probe->capture_ms : 0;
  j["recv"] = r.received_ms;
  j["assembled"] = r.assembled_ms;
  j["decoded"] = r.decoded_ms;
  j["presented"] = r.presented_ms;
  j["probe"] = brightness ? nlohmann::ordered_json(r.probe->brightness) : nlohmann::ordered_json(nullptr);
  j["est"] = r.estimated;
  // The finer steps, when known (see SampleSteps), in milliseconds to the microsecond.
  const SampleSteps& st = r.steps;
  // A zero decoded time marks the fine steps as unknown, and the whole steps object is left out.
  if (st.decoded_ms != 0) {
    // Rounds to three decimals; for example, 12.3456789 ms becomes 12.346.
    auto fine = [](double ms) { return std::round(ms * 1000.0) / 1000.0; };
    nlohmann::ordered_json s;
    s["ts"] = st.timestamp;
    s["recv"] = fine(st.received_ms);
    s["recvLast"] = fine(st.received_last_ms);
    s["assembled"] = fine(st.assembled_ms);
    s["decodeStart"] = fine(st.decode_start_ms);
    s["decoded"] = fine(st.decoded_ms);
    s["taken"] = fine(st.taken_ms);
    s["convStart"] = fine(st.convert_start_ms);
    s["convEnd"] = fine(st.converted_ms);
    s["dispatched"] = fine(st.dispatched_ms);
    s["paintStart"] = fine(st.paint_start_ms);
    s["paintEnd"] = fine(st.paint_end_ms);
    s["presented"] = fine(st.presented_ms);
    j["steps"] = std::move(s);
  }
  return j.dump();
}

bool append_latency_log(const std::string& path, const std::vector<LatencyReading>& readings) {
  // An empty batch returns true without opening or creating the file.
  if (readings.empty()) return true;
  // All lines are built first, so each batch reaches the file in one write.
  std::string text;
  for (const LatencyReading& r : readings) {
    text += latency_log_line(r);
    text += '\n';
  }
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed write or flush leaves the stream false, which is what is returned.
  return static_cast<bool>(out.flush());
}

}  // namespace molvex_viewer
