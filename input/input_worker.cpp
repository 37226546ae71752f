#include "input/input_worker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"

namespace molvex_input {
namespace {

constexpr std::string_view kLogTarget = "molvex_input::worker";

}  // namespace

double display_point(double v, double origin, double size) {
  // fmin ignores a NaN operand, which is the wanted "skip the limit when size - 1 is not a number".
  double p = origin + std::fmin(std::clamp(v, 0.0, 1.0) * size, size - 1);
  return std::round(p);  // halves away from zero
}

std::int32_t wheel_delta_steps(double delta) {
  if (delta == 0 || std::isnan(delta)) return 0;
  double m = std::round(std::fabs(delta));
  if (m < 1) return 1;
  if (m >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(m);
}

std::string error_text(const std::exception_ptr& caught) { return molvex_core::panic_message(caught); }

InputWorkerState::InputWorkerState(std::string host_platform, NotifyFn notify,
                                   std::unique_ptr<InputInjector> injector)
    : host_platform_(std::move(host_platform)), notify_(std::move(notify)), injector_(std::move(injector)) {}

void InputWorkerState::notify_once(std::string_view key, const std::string& text) {
  if (std::find(notified_.begin(), notified_.end(), key) != notified_.end()) return;
  notified_.emplace_back(key);
  if (notify_) notify_(text);
}

void InputWorkerState::handle(const InputMsg& message) {
  try {
    handle_unguarded(message);
  } catch (...) {
    auto caught = std::current_exception();
    molvex_core::report_caught(caught);
    molvex_core::log::error(kLogTarget, "[input] 注入 {} 出错，已丢弃该事件：{}", event_short_name(message.event),
                            error_text(caught));
    try {
      notify_once("panic", kInjectPanicNotice);
    } catch (...) {
      // The notice is a courtesy; a failing notify must not end the worker.
    }
  }
}

void InputWorkerState::handle_unguarded(const InputMsg& message) {
  if (std::holds_alternative<ReleaseAll>(message.event)) {
    release_all_inputs();
    return;
  }
  // Without permission the desktop drops the events; inject anyway, it may be granted meanwhile.
  if (auto text = injector_->check_permission()) notify_once("ax", *text);

  if (const auto* move = std::get_if<MouseMove>(&message.event)) {
    injector_->move_to(display_point(move->x, message.display_x, message.display_width),
                       display_point(move->y, message.display_y, message.display_height));
  } else if (const auto* button = std::get_if<MouseButton>(&message.event)) {
    if (button->down) {
      if (std::find(pressed_buttons_.begin(), pressed_buttons_.end(), button->button) == pressed_buttons_.end()) {
        pressed_buttons_.push_back(button->button);
      }
    } else {
      std::erase(pressed_buttons_, button->button);
    }
    injector_->button(button->button, button->down, button->clicks);
  } else if (const auto* wheel = std::get_if<Wheel>(&message.event)) {
    auto signed_steps = [](double delta) {
      std::int32_t steps = wheel_delta_steps(delta);
      return std::signbit(delta) ? -steps : steps;
    };
    injector_->scroll(signed_steps(wheel->dx), signed_steps(wheel->dy));
  } else if (const auto* key = std::get_if<Key>(&message.event)) {
    handle_key(message, *key);
  } else if (const auto* combo = std::get_if<Combo>(&message.event)) {
    handle_combo(message, *combo);
  }
}

void InputWorkerState::handle_key(const InputMsg& message, const Key& key) {
  auto descriptor = map_key_code(key.code, message.controller_platform, host_platform_);
  if (!descriptor) return;
  auto same_code = [&](const KeyDescriptor& d) { return d.code == descriptor->code; };
  if (key.down) {
    // A repeated press is injected again (auto-repeat) but recorded once.
    if (std::none_of(pressed_keys_.begin(), pressed_keys_.end(), same_code)) pressed_keys_.push_back(*descriptor);
    injector_->key(*descriptor, true);
  } else {
    // Released even when not recorded: the viewer knows best what its keyboard holds.
    std::erase_if(pressed_keys_, same_code);
    injector_->key(*descriptor, false);
  }
}

void InputWorkerState::handle_combo(const InputMsg& message, const Combo& combo) {
  if (combo.keys.size() > kMaxComboKeys) return;
  std::vector<KeyDescriptor> keys;
  for (const std::string& code : combo.keys) {
    if (auto d = map_key_code(code, message.controller_platform, host_platform_)) keys.push_back(std::move(*d));
  }
  for (const KeyDescriptor& d : keys) injector_->key(d, true);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) injector_->key(*it, false);
}

void InputWorkerState::release_all_inputs() {
  auto keys = std::exchange(pressed_keys_, {});
  auto buttons = std::exchange(pressed_buttons_, {});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) injector_->key(*it, false);
  for (std::uint8_t b : buttons) injector_->button(b, false, 1);
}

void input_thread_main(std::string host_platform, InputReceiver receiver, InputWorkerHooks hooks,
                       std::stop_token stop) {
  auto injector = hooks.make_injector ? hooks.make_injector() : make_desktop_injector();
  InputWorkerState state(std::move(host_platform), std::move(hooks.notify), std::move(injector));

  // Each message is injected under the queue's handling lock (released when the next is taken),
  // so a stop waits for the one in hand and no queued message acts after it.
  std::unique_lock<std::timed_mutex> handling;
  for (InputMsg message; receiver.recv(message, handling, stop) == InputReceiver::Status::message;) {
    state.handle(message);
  }
  if (handling.owns_lock()) handling.unlock();

  try {
    state.release_all_inputs();
  } catch (...) {
    auto caught = std::current_exception();
    molvex_core::report_caught(caught);
    molvex_core::log::error(kLogTarget, "[input] 会话结束时抬起按键出错：{}", error_text(caught));
  }
}

InputWorker start_input_worker(std::string host_platform, InputWorkerHooks hooks) {
  auto [sender, receiver] = make_input_queue();
  InputWorker worker;
  worker.sender = std::move(sender);
  // The thread body is a std::function, which must be copyable: the receiver travels in a shared_ptr.
  auto shared_receiver = std::make_shared<InputReceiver>(std::move(receiver));
  worker.thread = molvex_core::NamedThread(
      "molvex-input", [host_platform = std::move(host_platform), shared_receiver,
                       hooks = std::move(hooks)](std::stop_token stop) mutable {
        input_thread_main(std::move(host_platform), std::move(*shared_receiver), std::move(hooks), stop);
      });
  return worker;
}

void stop_input_worker(InputWorker& worker) {
  if (!worker.sender.stop()) {
    molvex_core::log::warn(kLogTarget, "[input] 注入未在 {} ms 内返回，停止时不再等待", kInputStopWait.count());
  }
}

void drop_input_worker(InputWorker& worker) {
  stop_input_worker(worker);
  worker.thread.request_stop();
  // A panic that ended the thread is of no interest now; a thread stuck in the desktop is let go.
  if (!worker.thread.join_for(kInputJoinLimit)) {
    molvex_core::log::warn(kLogTarget, "[input] 输入线程未在 {} ms 内结束，不再等待", kInputJoinLimit.count());
  }
  worker.sender.close();
}

}  // namespace molvex_input
