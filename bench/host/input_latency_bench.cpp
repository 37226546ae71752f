// From an input message on the session task to the XTest call returning on the input worker: the
// message checks, the queue hand-over, the worker's wake-up, the key mapping and the X request
// (flushed). Run under tests/tools/with-xvfb.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base/json_read.hpp"
#include "host/input/input_messages.hpp"
#include "input/input_worker.hpp"

namespace molvex_host {
namespace {

using namespace molvex_input;

// Passes every call to the desktop injector and counts the calls that returned.
class CountingInjector final : public InputInjector {
 public:
  // The counter is held by reference, so it must outlive every injector the worker makes; in
  // measure it is a local that exists until after drop_input_worker.
  CountingInjector(std::unique_ptr<InputInjector> inner, std::atomic<std::uint64_t>& done)
      : inner_(std::move(inner)), done_(done) {}
  void move_to(double x, double y) override {
    inner_->move_to(x, y);
    // Counted only after the inner call has returned; the release store pairs with the acquire
    // loads in measure, so a count seen there means the desktop call has finished.
    done_.fetch_add(1, std::memory_order_release);
  }
  // Buttons and scrolls are passed on but not counted, so only moves and keys can end a wait in
  // measure.
  void button(std::uint8_t b, bool down, std::uint8_t clicks) override { inner_->button(b, down, clicks); }
  void scroll(std::int32_t dx, std::int32_t dy) override { inner_->scroll(dx, dy); }
  void key(const KeyDescriptor& d, bool down) override {
    inner_->key(d, down);
    done_.fetch_add(1, std::memory_order_release);
  }
  std::optional<std::string> check_permission() override { return inner_->check_permission(); }

 private:
  std::unique_ptr<InputInjector> inner_;
  std::atomic<std::uint64_t>& done_;
};

void measure(benchmark::State& state, const std::vector<std::string>& texts) {
  std::atomic<std::uint64_t> done{0};
  InputWorker worker = start_input_worker(
      "linux", {{}, [&done] { return std::make_unique<CountingInjector>(make_desktop_injector(), done); }});
  std::vector<nlohmann::ordered_json> messages;
  for (const auto& t : texts) messages.push_back(*molvex_core::json_read(t));
  molvex_media::DisplayInfo display;
  display.width = 1920;
  display.height = 1080;
  InputMoveState forward;
  std::size_t i = 0;
  for (auto _ : state) {
    // The target is read before the send, so the wait below ends on this message's call and not on
    // an earlier one.
    auto target = done.load(std::memory_order_acquire) + 1;
    // Messages alternate: with two, iterations 0, 1, 2 use the first, second and first again.
    const auto& message = messages[i++ % messages.size()];
    // Only the first event a message yields is sent.
    auto event = std::move(input_events_from_message(forward, message, false).front());
    std::string platform = input_platform(event, message, "win");
    worker.sender.send(input_msg_for(std::move(event), std::move(platform), display));
    // A call that never returns costs at most 2 s per iteration instead of hanging the benchmark.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (done.load(std::memory_order_acquire) < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  drop_input_worker(worker);
}

void BM_PointerMoveToXTest(benchmark::State& state) {
  measure(state, {R"({"t":"mm","x":0.25,"y":0.5})", R"({"t":"mm","x":0.75,"y":0.25})"});
}
void BM_KeyToXTest(benchmark::State& state) {
  measure(state, {R"({"t":"kd","code":"KeyA"})", R"({"t":"ku","code":"KeyA"})"});
}
BENCHMARK(BM_PointerMoveToXTest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeyToXTest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace molvex_host
