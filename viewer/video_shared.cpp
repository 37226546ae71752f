/*
 * Builds the session's shared state, keeping the queue's sending end inside it and handing the
 * receiving end back, and provides the page-command setters and shutdown; each takes only the lock
 * guarding the part it changes.
 */
#include "viewer/video_shared.hpp"

namespace molvex_viewer {

std::pair<std::shared_ptr<VideoShared>, PacketReceiver> make_video_shared(std::size_t capacity) {
  auto shared = std::make_shared<VideoShared>();
  auto [sender, receiver] = make_packet_queue(capacity);
  shared->sender.emplace(std::move(sender));
  return {std::move(shared), std::move(receiver)};
}

void render_set_layout(VideoShared& shared, const Layout& layout) {
  RenderControl& rc = shared.render;
  {
    std::lock_guard lock(rc.mutex);
    // An equal layout returns before `dirty` is set, so the render thread is not woken for
    // nothing.
    if (rc.layout && *rc.layout == layout) return;
    rc.layout = layout;
    rc.dirty = true;
  }
  // Notified after the lock is released, so the woken render thread can take the mutex at once.
  rc.wake.notify_all();
}

void render_set_latency_probe(VideoShared& shared, bool on) {
  std::lock_guard lock(shared.samples_mutex);
  // Cleared before the flag turns on, under the same lock the samples are read with.
  if (on) shared.samples.clear();
  shared.latency_probe.store(on);
}

void render_set_probe_region(VideoShared& shared, std::optional<ProbeRegion> region) {
  std::lock_guard lock(shared.probe_region_mutex);
  shared.probe_region = region;
}

std::vector<LatencyReading> render_latency_samples(VideoShared& shared) {
  std::lock_guard lock(shared.samples_mutex);
  std::vector<LatencyReading> out;
  out.reserve(shared.samples.size());
  for (const LatencySample& s : shared.samples) {
    LatencyReading r;
    if (s.probe) r.probe = s.probe->read();
    r.received_ms = s.received_ms;
    r.assembled_ms = s.assembled_ms;
    r.decoded_ms = s.decoded_ms;
    r.presented_ms = s.presented_ms;
    r.estimated = s.estimated;
    r.steps = s.steps;
    out.push_back(r);
  }
  return out;
}

void release_pipeline(VideoShared& shared) {
  shared.stop.store(true);
  {
    std::lock_guard lock(shared.intake_mutex);
    shared.sender.reset();
  }
  {
    std::lock_guard lock(shared.render.mutex);
    shared.render.stop = true;
  }
  // The stop flag is set under the mutex first, so a render thread woken here sees it.
  shared.render.wake.notify_all();
}

}  // namespace molvex_viewer
