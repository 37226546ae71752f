#pragma once
// The input worker: one named thread per host session ("molvex-input") that takes the viewer's
// input from its queue and injects it. It is the only place where pointer fractions become desktop
// points, where key codes are mapped, and where held keys and buttons are tracked: nothing may stay
// pressed once the viewer asks for a release or the session ends. A failure while injecting one
// event drops that event; the worker carries on with the same injector.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/named_thread.hpp"
#include "input/input_event.hpp"
#include "input/input_injector.hpp"
#include "input/input_queue.hpp"
#include "input/key_code.hpp"

namespace molvex_input {

// Turns a text into a toast for the viewer. Called on the worker thread; must only queue.
using NotifyFn = std::function<void(const std::string& text)>;

// What the host session gives the worker.
struct InputWorkerHooks {
  NotifyFn notify;
  InjectorFactory make_injector;  // empty: make_desktop_injector
};

inline constexpr const char* kInjectPanicNotice = "被控端注入键盘鼠标时出错，已忽略这次操作";

// The worker's private state and its handling of one message. Used only by the worker thread.
class InputWorkerState {
 public:
  InputWorkerState(std::string host_platform, NotifyFn notify, std::unique_ptr<InputInjector> injector);

  // Handles one message under the panic guard.
  void handle(const InputMsg& message);
  // Releases every held key (last pressed first), then every held button (in press order).
  void release_all_inputs();
  // Gives the notice once per key ("ax", "panic") for the worker's life.
  void notify_once(std::string_view key, const std::string& text);

  const std::vector<KeyDescriptor>& pressed_keys() const { return pressed_keys_; }
  const std::vector<std::uint8_t>& pressed_buttons() const { return pressed_buttons_; }

 private:
  void handle_unguarded(const InputMsg& message);
  void handle_key(const InputMsg& message, const Key& key);
  void handle_combo(const InputMsg& message, const Combo& combo);

  std::string host_platform_;
  NotifyFn notify_;
  std::unique_ptr<InputInjector> injector_;
  std::vector<KeyDescriptor> pressed_keys_;  // press order; one per code
  std::vector<std::uint8_t> pressed_buttons_;
  std::vector<std::string> notified_;
};

// The desktop point of a fraction v of a display axis: never on its right or bottom edge.
double display_point(double v, double origin, double size);

// Wheel pixels of one delta as a step count: 0 for 0 and NaN; else |delta| rounded, at least 1.
std::int32_t wheel_delta_steps(double delta);

// The text of a caught panic: its message, or "未知错误".
std::string error_text(const std::exception_ptr& caught);

// The thread body: creates the injector, handles messages until the queue is stopped or closed or
// a stop is requested, then releases what is held. Runs on the calling thread.
void input_thread_main(std::string host_platform, InputReceiver receiver, InputWorkerHooks hooks,
                       std::stop_token stop = {});

struct InputWorker {
  InputSender sender;
  molvex_core::NamedThread thread;
};

// Spawns "molvex-input". The session keeps the returned sender and thread.
InputWorker start_input_worker(std::string host_platform, InputWorkerHooks hooks);
// How long dropping the worker waits for its thread to end.
inline constexpr std::chrono::milliseconds kInputJoinLimit{2000};

// Stops the worker without waiting for its thread: what is queued is dropped, the message being
// injected is waited for (within kInputStopWait), nothing sent later is taken; the thread then
// releases every held key and button and ends.
void stop_input_worker(InputWorker& worker);
// Stops the worker, joins its thread within kInputJoinLimit (a panic in it is ignored, a thread
// still busy is let go), then releases the sender.
void drop_input_worker(InputWorker& worker);

}  // namespace molvex_input
