// What one critical section costs the caller (lock, queue events, flush, unlock) and how fast the
// pump hands events to the sink. The caller's cost must not grow with the sink's work.
#include <atomic>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/core.hpp"
#include "core/runtime.hpp"
#include "core/testing/manual_time.hpp"

namespace molvex_core {
namespace {

struct Bench {
  Bench() {
    dir = std::filesystem::temp_directory_path() / ("molvex-bench-" + std::to_string(::getpid()));
    CoreOptions options;
    options.data_dir = dir;
    options.clock = time;
    options.timers = time;
    core = core_start(runtime.executor(), std::move(options));
    auto sink = std::make_shared<UiSink>();
    sink->on_event = [this](const Core&, UiEvent) { delivered.fetch_add(1, std::memory_order_relaxed); };
    set_ui_sink(core, sink);
  }
  ~Bench() {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Runtime runtime{2};
  std::filesystem::path dir;
  std::shared_ptr<testing::ManualTime> time = std::make_shared<testing::ManualTime>();
  std::atomic<std::int64_t> delivered{0};
  Core core;
};

void BM_CriticalSectionWithEvents(benchmark::State& st) {
  Bench b;
  const auto per_section = st.range(0);
  for (auto _ : st) {
    CoreLock lock(b.core);
    for (int i = 0; i < per_section; ++i) push_ui_event(*lock, ui::CloseWindow{"viewer-x"});
  }
  const std::int64_t expected = static_cast<std::int64_t>(st.iterations()) * per_section;
  while (b.delivered.load() < expected) std::this_thread::yield();
  st.SetItemsProcessed(expected);
}
BENCHMARK(BM_CriticalSectionWithEvents)->Arg(0)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace molvex_core
