/*
 * Builds the SignalLink callbacks, each capturing the cell and reading it again on every call, so
 * a link made before the client's state exists starts working once the cell is filled. While the
 * cell is empty, send and is_connected give false, ice_servers gives an empty array, and the error
 * readers give empty values.
 */
#include "core/signal_link.hpp"

namespace molvex_core {

SignalLink make_signal_link(std::shared_ptr<SignalCell> cell) {
  SignalLink link;
  link.send = [cell](const Json& message) {
    const auto* shared = cell->get();
    return shared && signal_send(**shared, message);
  };
  link.is_connected = [cell] {
    const auto* shared = cell->get();
    return shared && (*shared)->connected.load();
  };
  link.ice_servers = [cell]() -> Json {
    const auto* shared = cell->get();
    if (!shared) return Json::array();
    std::lock_guard lock((*shared)->ice_mutex);
    return (*shared)->ice_list;
  };
  link.last_error = [cell]() -> std::optional<std::string> {
    const auto* shared = cell->get();
    if (!shared) return std::nullopt;
    std::lock_guard lock((*shared)->last_error_mutex);
    return (*shared)->last_error;
  };
  link.failure = [cell]() -> SignalFailure {
    const auto* shared = cell->get();
    if (!shared) return {};
    // Detail and retry time are read under one lock, so the pair always comes from the same
    // signal_set_status call.
    std::lock_guard lock((*shared)->last_error_mutex);
    return SignalFailure{(*shared)->last_error_detail, (*shared)->retry_at_ms};
  };
  return link;
}

}  // namespace molvex_core
