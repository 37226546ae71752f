// How fast the worker turns queued input into injector calls, with a recording injector: a burst of
// pointer moves (collapsed to the newest) and a stream of key presses (each one mapped).
#include <benchmark/benchmark.h>

#include "input/input_worker.hpp"
#include "input/testing/recording_injector.hpp"

namespace molvex_input {
namespace {

void run_worker(std::vector<InputEvent> events, std::shared_ptr<InjectorRecording> recording) {
  auto [sender, receiver] = make_input_queue();
  for (auto& event : events) sender.send(InputMsg{"win", 0, 0, 1920, 1080, std::move(event)});
  sender.close();
  input_thread_main("linux", std::move(receiver), {{}, recording_injector_factory(std::move(recording))});
}

void BM_MoveBurst(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<InputEvent> events;
    for (int i = 0; i < n; ++i) events.emplace_back(MouseMove{i / double(n), 0.5});
    auto recording = std::make_shared<InjectorRecording>();
    run_worker(std::move(events), recording);
    benchmark::DoNotOptimize(recording->calls.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MoveBurst)->Arg(1000)->Arg(100000);

void BM_KeyStream(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<InputEvent> events;
    for (int i = 0; i < n; ++i) events.emplace_back(Key{i % 2 ? "KeyZ" : "ControlLeft", i % 4 < 2});
    auto recording = std::make_shared<InjectorRecording>();
    run_worker(std::move(events), recording);
    benchmark::DoNotOptimize(recording->calls.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KeyStream)->Arg(500);  // within the queue's bound

void BM_MapKeyCode(benchmark::State& state) {
  const char* codes[] = {"KeyA", "F12", "ArrowUp", "MediaStop", "NoSuchKey"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map_key_code(codes[i++ % 5], "mac", "linux"));
}
BENCHMARK(BM_MapKeyCode);

}  // namespace
}  // namespace molvex_input
