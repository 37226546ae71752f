#pragma once
// What a native session uses of its surroundings, in slot order: send a peer message to the host
// (through the core, which adds the answer's fingerprint MAC), emit a page event to its viewer
// window, report a fatal failure (the connection ends), learn when the page has run what was
// emitted. The shell fills `emit` and `after_emitted`; make_native_host fills the others over the
// core.
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "core/core.hpp"

namespace molvex_viewer {

using Json = nlohmann::ordered_json;

struct NativeHost {
  std::function<void(Json message)> send_signal;
  std::function<void(const std::string& event, const Json& payload)> emit;
  // The log's text, and the user's reason when the failure has a plain one (else empty).
  std::function<void(std::string text, std::string reason)> on_fatal;
  // Runs `done` (any thread) once the page has run every event emitted before; empty: the session
  // takes an emitted event as delivered.
  std::function<void(std::function<void()> done)> after_emitted;
};

using PageEmit = std::function<void(const std::string& label, const std::string& event, const Json& payload)>;
using PageAfterEmitted = std::function<void(const std::string& label, std::function<void()> done)>;

// send_signal: under the core lock, only while the window's outgoing session is this connection
// and still plays natively. on_fatal: the failure task on `executor`, not awaited.
NativeHost make_native_host(const molvex_core::Core& core, boost::asio::any_io_executor executor, std::string label,
                            std::string conn_id, PageEmit emit, PageAfterEmitted after_emitted = {});

// The failure task: the connection ends with "viewer-error" and a page text that asks for
// "重新连接". Nothing when the window no longer shows this connection.
void native_controller_failed(const molvex_core::Core& core, const std::string& label, const std::string& conn_id,
                              const std::string& text, const std::string& reason = {});
// The ended card's text: the failure's reason for the user (or a generic one) and what to do.
std::string native_end_text(const std::string& reason);

}  // namespace molvex_viewer
