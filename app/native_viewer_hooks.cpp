/*
 * Holds one NativeViewerHooks in a function-local static, so registrars running before main find
 * it already built; registering again replaces it.
 */
#include "app/native_viewer_hooks.hpp"

namespace molvex_app {
namespace {

std::optional<NativeViewerHooks>& slot() {
  static std::optional<NativeViewerHooks> hooks;
  return hooks;
}

}  // namespace

void register_native_viewer(NativeViewerHooks hooks) { slot() = std::move(hooks); }

const NativeViewerHooks* registered_native_viewer() { return slot() ? &*slot() : nullptr; }

}  // namespace molvex_app
