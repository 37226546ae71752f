#include "app/native_viewer_hooks.hpp"

#include <boost/asio/post.hpp>

#include "core/base/log.hpp"
#include "core/shell_commands.hpp"

namespace molvex_app {
namespace {

std::optional<NativeViewerHooks>& slot() {
  static std::optional<NativeViewerHooks> hooks;
  return hooks;
}

}  // namespace

void register_native_viewer(NativeViewerHooks hooks) { slot() = std::move(hooks); }

const NativeViewerHooks* registered_native_viewer() { return slot() ? &*slot() : nullptr; }

NativeHost make_native_host(const AppHandle& app, const std::string& label, const std::string& conn_id) {
  NativeHost host;
  Core core = app->core;
  host.send_signal = [core, label, conn_id](Json message) {
    molvex_core::native_host_send_signal(core, label, conn_id, message);
  };
  std::weak_ptr<App> weak = app;
  host.emit = [weak, label](const std::string& event, Json payload) {
    if (auto a = weak.lock()) a->shell->emit(label, event, payload);
  };
  host.on_fatal = [core, label, conn_id](const std::string& error) {
    boost::asio::post(core->executor, [core, label, conn_id, error] {
      molvex_core::log::error("molvex::native", "[session] 原生控制端出错，结束连接 {}：{}", conn_id, error);
      molvex_core::native_controller_failed(core, label, conn_id);
    });
  };
  return host;
}

}  // namespace molvex_app
