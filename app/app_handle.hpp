#pragma once
// The application handle every part of the shell holds: the core, the shell's runtime, the windows
// and the managed states (one object per type, registered at start-up before any window exists).
#include <any>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include <boost/asio/any_io_executor.hpp>

#include "platform/webview/webview_shell.hpp"
#include "core/core.hpp"

namespace molvex_app {

using molvex_core::Core;
using molvex_core::Json;
using molvex_platform::webview::DialogKind;
using molvex_platform::webview::DialogSpec;
using molvex_platform::webview::Rgba;
using molvex_platform::webview::WindowOp;
using molvex_platform::webview::WindowShell;
using molvex_platform::webview::WindowSpec;

class StateRegistry {
 public:
  // Registers the state once; a second one of the same type is refused.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }
  // Null when none of that type was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

struct App {
  Core core;
  boost::asio::any_io_executor executor;  // the shell's multi-thread runtime
  // Where work that may wait for seconds runs (slow page commands, update checks, a viewer
  // window's start): never on `executor`, which carries the sessions and the event pump. Unset
  // in tests that have no such work; `executor` stands in then.
  boost::asio::any_io_executor waits;
  std::filesystem::path data_dir;
  std::shared_ptr<WindowShell> shell;
  StateRegistry states;
};
using AppHandle = std::shared_ptr<App>;

inline boost::asio::any_io_executor waiting_executor(const App& app) { return app.waits ? app.waits : app.executor; }

template <class T>
std::shared_ptr<T> app_state(const AppHandle& app) {
  return app ? app->states.get<T>() : nullptr;
}

}  // namespace molvex_app
