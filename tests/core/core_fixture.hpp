#pragma once
// A running core on a temporary data directory, with manual time, a loopback signalling link and a
// recording sink. The runtime is declared first so that it outlives the core.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "core/event_pump.hpp"
#include "core/runtime.hpp"
#include "core/testing/loopback_signal.hpp"
#include "core/testing/manual_time.hpp"
#include "core/testing/recording_sink.hpp"
#include "tests/core/temp_dir.hpp"

namespace molvex_core::testing {

class CoreFixture : public ::testing::Test {
 protected:
  void start(std::function<void(CoreOptions&)> tweak = {}) {
    CoreOptions options;
    options.data_dir = dir.path();
    options.version = "0.2.3 Corvin";
    options.clock = time;
    options.timers = time;
    options.signal_task = link.starter();
    if (tweak) tweak(options);
    core = core_start(runtime.executor(), std::move(options));
  }
  void install_sink() { set_ui_sink(core, recorder.sink()); }

  // Waits (bounded) until the presence ticker's first tick, posted at start, has run: its next one
  // is then pending. Other timers of the start may be pending before it, so their count does not tell.
  bool wait_first_presence_tick() {
    for (int i = 0; i < 500; ++i) {
      if (std::ranges::count(time->pending_delays(), kPresenceIntervalMs) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Returns once the pump has handled everything queued before this call (the sink must be in).
  void sync_pump() {
    const std::string label = "sync-" + std::to_string(++sync_count_);
    {
      CoreLock lock(core);
      push_ui_event(*lock, ui::FocusWindow{label});
    }
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : recorder.events()) {
        if (auto* f = std::get_if<ui::FocusWindow>(&e); f && f->label == label) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the pump did not reach " << label;
  }

  // The sink's events without the sync markers.
  std::vector<UiEvent> events() const {
    std::vector<UiEvent> out;
    for (auto& e : recorder.events()) {
      if (auto* f = std::get_if<ui::FocusWindow>(&e); f && f->label.starts_with("sync-")) continue;
      out.push_back(std::move(e));
    }
    return out;
  }

  Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
  LoopbackSignal link;
  RecordingSink recorder;
  Core core;

 private:
  int sync_count_ = 0;
};

}  // namespace molvex_core::testing
