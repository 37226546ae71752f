#pragma once
// What the core asks the shell to do. Core operations queue these under the core's lock; the event
// pump handles Timer, StateChanged and DevicesChanged itself and hands the rest to the UiSink.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/page_flight.hpp"

namespace molvex_core {

using Json = nlohmann::ordered_json;

struct ConnectTimeout { std::string conn_id; };
struct RequestTimeout { std::string conn_id; };
struct ConfirmTimeout { std::string conn_id; std::uint64_t generation = 0; };
struct LockoutEnd {};
using TimerKind = std::variant<ConnectTimeout, RequestTimeout, ConfirmTimeout, LockoutEnd>;

// Delays chosen by the producers.
inline constexpr std::uint64_t kConnectTimeoutMs = 30000;
inline constexpr std::uint64_t kRequestTimeoutMs = 120000;
inline constexpr std::uint64_t kConfirmTimeoutMs = 30000;
inline constexpr std::uint64_t kLockoutEndMs = 600500;

namespace ui {

struct Timer { TimerKind kind; std::uint64_t delay_ms = 0; };
struct StateChanged {};
struct DevicesChanged {};
// `charge` counts the message against its window's flight until the page has run it.
struct SessionSignal { std::string label; Json message; PageChargePtr charge = {}; };
struct OpenViewer { std::string label, conn_id, peer, title; };
struct FocusWindow { std::string label; };
struct CloseWindow { std::string label; };
struct AskDisconnect { std::string label, text, detail; };
struct HostStart {
  std::string conn_id, peer_id, peer_platform, quality;
  Json ice_servers = Json::array();
};
struct HostSignal { std::string conn_id; Json message; };
struct HostStop { std::string conn_id; };
struct ConfirmRequest { std::string conn_id, title, text, detail; std::uint64_t generation = 0; };
struct ConfirmCancelled { std::string conn_id; };
struct HostSessions { std::vector<Json> list; };
struct NativeOffer { std::string label, conn_id, sdp; Json ice_servers = Json::array(); };
struct NativeSignal { std::string label; Json message; };
struct NativeClose { std::string label, conn_id; };
// A short notice for the main window ("app:toast"); type is "info" or "error".
struct MainToast { std::string text, type; };

}  // namespace ui

// Variant order is part of the contract (the index is the variant number).
using UiEvent = std::variant<ui::Timer, ui::StateChanged, ui::DevicesChanged, ui::SessionSignal,
                             ui::OpenViewer, ui::FocusWindow, ui::CloseWindow, ui::AskDisconnect,
                             ui::HostStart, ui::HostSignal, ui::HostStop, ui::ConfirmRequest,
                             ui::ConfirmCancelled, ui::HostSessions, ui::NativeOffer,
                             ui::NativeSignal, ui::NativeClose, ui::MainToast>;

struct CoreInner;
using Core = std::shared_ptr<CoreInner>;

// The operations the shell gives the core. on_event receives variants 3 to 16 only, one at a time,
// in queue order, from the pump's runtime worker and never under the core's lock.
struct UiSink {
  std::function<void(Json app_state)> on_app_state;
  std::function<void(const Core& core, UiEvent event)> on_event;
};

}  // namespace molvex_core
