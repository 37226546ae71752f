#include "core/app_state.hpp"

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "core/fixed_password.hpp"
#include "core/keyring_unlock.hpp"

namespace molvex_core {
namespace {

// Only ASCII A to Z are lowered; every other byte, including UTF-8 sequences, passes through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts lower-case letters only, which is enough because hosts reach host_is_local already
// lowered by url_host.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Classifies the lowered host text by prefix or suffix alone, without parsing an address:
// loopback, 10., 192.168., 169.254., 172.16 to 172.31, IPv6 fc/fd and fe80: prefixes, and names
// ending in ".local".
bool host_is_local(std::string_view h) {
  if (h == "localhost" || h == "::1") return true;
  if (h.starts_with("127.") || h.starts_with("10.")) return true;
  if (h.size() >= 8 && (h.starts_with("192.168.") || h.starts_with("169.254."))) return true;
  if (h.starts_with("172.")) {
    std::string_view rest = h.substr(4);
    if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '9' && rest[1] >= '0' && rest[1] <= '9' &&
        (rest.size() == 2 || rest[2] == '.')) {
      int n = (rest[0] - '0') * 10 + (rest[1] - '0');
      if (n >= 16 && n <= 31) return true;
    }
  }
  // Requires two hex digits and then ':', so "fd12:..." matches but a name such as "fdserver" does
  // not.
  if (h.size() >= 5 && (h.starts_with("fc") || h.starts_with("fd")) && is_hex(h[2]) && is_hex(h[3]) && h[4] == ':') {
    return true;
  }
  if (h.starts_with("fe80:")) return true;
  if (h.size() > 5 && h.ends_with(".local")) return true;
  return false;
}

// When no sink or no on_app_state handler is set, the snapshot is still built and then dropped,
// and the flag stays cleared.
void state_publish_fire(const Core& core) {
  // Cleared before the snapshot, so a change during it schedules one more publish.
  core->publish_scheduled.store(false);
  Json state = state_snapshot_and_flush(core);
  const auto* sink = core->ui_sink.get();
  if (!sink || !*sink || !(*sink)->on_app_state) return;
  // guarded returns a failure text when the handler fails; that text is logged and not raised
  // again.
  if (auto failure = guarded("状态发布", [&] { (*sink)->on_app_state(std::move(state)); })) {
    log::error("molvex_core::runtime", "[main] {}", *failure);
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> url_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // rfind is used so that an '@' inside the userinfo cannot leave part of it in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(ascii_lower(scheme), ascii_lower(host));
}

bool server_insecure(std::string_view url) {
  auto parts = url_host(url);
  // Any scheme other than ws, and any unparseable URL, is never reported insecure.
  return parts && parts->first == "ws" && !host_is_local(parts->second);
}

Json app_state_json(CoreState& state) {
  const Config& c = state.store.config;
  // When an override is set it wins over the stored config, and it also marks the URL as locked
  // below.
  const std::string server_url = state.server_override ? *state.server_override : c.server_url;
  const std::string lower = ascii_lower(server_url);
  const std::uint64_t now = state.clock->now_ms();

  Json sessions = Json::array();
  auto entry = [](std::string_view conn_id, std::string_view role, std::string_view peer_id,
                  std::string_view peer_name, std::uint64_t started_at) {
    Json e = Json::object();
    e["connId"] = conn_id;
    e["role"] = role;
    e["peerId"] = peer_id;
    e["peerName"] = peer_name;
    e["startedAt"] = started_at;
    return e;
  };
  // Only active sessions are listed: incoming ones as "host", outgoing ones as "controller".
  for (const auto& s : state.incoming) {
    if (s.state == IncomingState::active) sessions.push_back(entry(s.conn_id, "host", s.peer_id, s.peer_name, s.started_at));
  }
  for (const auto& s : state.outgoing) {
    if (s.state == OutgoingState::active) {
      sessions.push_back(entry(s.conn_id, "controller", s.peer_id, s.peer_name, s.started_at));
    }
  }

  Json j = Json::object();
  j["deviceId"] = c.device_id ? Json(*c.device_id) : Json(nullptr);
  j["deviceName"] = c.device_name;
  j["platform"] = state.platform;
  j["online"] = state.signal_link.is_connected();
  j["serverUrl"] = server_url;
  j["serverUrlLocked"] = state.server_override.has_value();
  j["serverInsecure"] = server_insecure(server_url);
  j["serverSecure"] = lower.size() >= 6 && lower.starts_with("wss://");
  // last_error and failure are optional callables; when one is unset it yields null or a default
  // SignalFailure.
  auto error = state.signal_link.last_error ? state.signal_link.last_error() : std::nullopt;
  j["serverError"] = error ? Json(*error) : Json(nullptr);
  j["allowRemote"] = c.allow_remote;
  j["verifyMode"] = c.verify_mode;
  j["tempCode"] = c.temp_code;
  j["hasFixedPassword"] = has_fixed_password(state.store);
  j["refreshAfterSession"] = c.refresh_after_session;
  j["requireConfirm"] = c.require_confirm;
  j["launchAtLogin"] = c.launch_at_login;
  j["defaultQuality"] = c.default_quality;
  j["updateAutoCheck"] = c.update_auto_check;
  j["activeSessions"] = std::move(sessions);
  // A lock deadline that has already passed is reported as 0.
  j["hostLockedUntil"] = now < state.global_locked_until ? state.global_locked_until : 0;
  j["version"] = state.version;
  j["fixedPasswordNeedsReset"] = state.store.fixed_password_needs_reset;
  const SignalFailure failure = state.signal_link.failure ? state.signal_link.failure() : SignalFailure{};
  j["serverErrorDetail"] = failure.detail ? Json(*failure.detail) : Json(nullptr);
  j["serverRetryAt"] = failure.retry_at_ms;
  // The "unavailable" flag is reported only when a fixed password exists.
  j["fixedPasswordUnavailable"] = has_fixed_password(state.store) && state.store.fixed_password_unavailable;
  j["keyringUnlock"] = keyring_unlock_state(state);
  return j;
}

Json state_snapshot_and_flush(const Core& core) {
  CoreLock lock(core);
  return app_state_json(*lock);
}

// exchange returns the previous flag, so only the first of several calls within the debounce
// window schedules a timer. The weak pointer lets the core be destroyed before the timer fires,
// and the callback then does nothing.
void request_state_publish(const Core& core) {
  if (core->publish_scheduled.exchange(true)) return;
  std::weak_ptr<CoreInner> weak = core;
  core->timers->schedule(kPublishDebounceMs, [weak] {
    if (Core c = weak.lock()) state_publish_fire(c);
  });
}

}  // namespace molvex_core
