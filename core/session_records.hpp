#pragma once
// The two session tables' records. An outgoing record (this machine is the viewer) stays after it
// ends until its window goes; an incoming record (a peer controls this machine) is removed in the
// step that ends it.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/auth/auth_mode.hpp"
#include "core/auth/spake.hpp"
#include "core/page_flight.hpp"

namespace molvex_core {

using Json = nlohmann::ordered_json;
using SessionKey = auth::SessionKey;

inline constexpr std::size_t kMaxPageQueue = 500;
inline constexpr std::size_t kMaxNativeQueue = 500;
inline constexpr std::size_t kMaxPendingByes = 100;

enum class OutgoingState : std::uint8_t { connecting = 0, challenged = 1, active = 2, ended = 3 };
enum class IncomingState : std::uint8_t { challenged = 0, awaiting_confirm = 1, active = 2, ended = 3 };

// Where peer messages for the native viewer go: held with the offer until it has replied, then
// straight through.
struct NativePending {
  Json offer;  // the offer's "sdp" value as received (a text or a description object)
  std::vector<Json> held;  // at most kMaxNativeQueue
};
struct NativeLive {};
using NativeSlot = std::variant<NativePending, NativeLive>;

struct OutgoingSession {
  std::string conn_id;
  std::string window_label;  // "viewer-" + the first conn_id; kept across reconnects
  std::string peer_id;
  std::string peer_name;
  std::string peer_platform;
  OutgoingState state = OutgoingState::connecting;
  std::uint64_t started_at = 0;
  std::uint32_t page_loads = 0;
  std::optional<std::string> nonce;
  std::optional<Json> challenge_ys;
  std::optional<std::vector<auth::AuthCandidate>> candidate_keys;
  std::optional<SessionKey> session_key;
  std::optional<std::string> password_to_save;
  bool saved_password_tried = false;
  bool saved_password_used = false;
  bool host_fixed_unavailable = false;  // the last challenge said the host cannot open its fixed password
  bool remember = false;
  bool subscribed = false;
  bool window_closing = false;
  bool asking = false;  // the shell shows the disconnect question; set and cleared by the shell
  bool native_failed = false;
  std::deque<Json> page_queue;  // at most kMaxPageQueue
  std::size_t page_queue_bytes = 0;  // their weight, counted against the page flight's bytes
  // Messages handed to the page and not yet run by it; a reload of the page starts a new one.
  std::shared_ptr<PageFlight> page_flight = std::make_shared<PageFlight>();
  bool page_drops_logged = false;
  std::optional<NativeSlot> native;
};

struct IncomingSession {
  std::string conn_id;
  std::string peer_id;
  std::string peer_name;
  std::string peer_platform;
  std::optional<std::string> nonce;
  std::optional<std::vector<auth::ChallengeSecret>> challenge_secrets;
  std::optional<auth::VerifiedAuth> pending_auth;  // waiting for the local user's answer
  std::uint64_t started_at = 0;
  std::uint64_t confirm_generation = 0;
  std::uint32_t wrong_codes = 0;
  std::optional<SessionKey> session_key;
  bool media_connected = false;
  IncomingState state = IncomingState::challenged;
};

OutgoingSession new_outgoing_session(std::string conn_id, std::string peer_id);

}  // namespace molvex_core
