/*
 * Runs the host's side of a remote-control request, from the incoming connection through challenge
 * and answer to acceptance, local confirmation or rejection. session_handle_incoming admits a
 * request under the per-peer and global caps, arms its request timer and sends a challenge.
 * session_send_challenge derives one challenge value per accepted secret and stores the nonce and
 * secrets on the session. session_handle_host_auth uses them up once and verifies the answer. It
 * then accepts, asks the local user, or counts a wrong code and challenges again until the limit.
 * Every function works on CoreState, so callers hold the core lock, and queued UI events go out
 * when it is released.
 */
#include "core/host_verify.hpp"

#include <fmt/format.h>

#include "core/auth/random.hpp"
#include "core/base/layout_controls.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/fixed_password.hpp"
#include "core/keyring_unlock.hpp"
#include "core/lockouts.hpp"
#include "core/sessions.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kHostVerifyLog = "molvex_core::session";
constexpr std::size_t kMaxConnIdUnits = 128;

std::size_t count_active(const CoreState& state) {
  std::size_t n = 0;
  // Relies on the order of the states: every state below active is a pending request, so these two
  // counts split the incoming list.
  for (const auto& s : state.incoming) n += s.state == IncomingState::active;
  return n;
}

std::size_t count_pending(const CoreState& state) {
  std::size_t n = 0;
  for (const auto& s : state.incoming) n += s.state < IncomingState::active;
  return n;
}

Json auth_reject(std::string_view reason) {
  Json m = Json::object();
  m["kind"] = "auth-result";
  m["ok"] = false;
  m["reason"] = std::string(reason);
  return m;
}

void ask_local_user(CoreState& state, IncomingSession& s, auth::VerifiedAuth verified) {
  s.state = IncomingState::awaiting_confirm;
  // Each new confirm request raises the generation, and both the dialog and its timeout carry the
  // new value.
  s.confirm_generation += 1;
  s.pending_auth = std::move(verified);
  std::string label = fmt::format("设备 {}", format_device_id(s.peer_id));
  if (!s.peer_name.empty()) label += fmt::format("（{}）", s.peer_name);
  push_ui_event(state, ui::ConfirmRequest{s.conn_id, "远程控制请求", label + " 请求远程控制本机，是否允许？",
                                          "30 秒内未响应将自动拒绝。", s.confirm_generation});
  push_ui_event(state, ui::Timer{ConfirmTimeout{s.conn_id, s.confirm_generation}, kConfirmTimeoutMs});
}

}  // namespace

std::vector<std::pair<auth::AuthMode, std::string>> session_accepted_secrets(CoreState& state) {
  std::vector<std::pair<auth::AuthMode, std::string>> out;
  const Config& c = state.store.config;
  // The temp code counts only when set; an empty code is never offered.
  if ((c.verify_mode == "temp" || c.verify_mode == "both") && !c.temp_code.empty()) {
    out.emplace_back(auth::AuthMode::temp, c.temp_code);
  }
  if (c.verify_mode == "fixed" || c.verify_mode == "both") {
    std::string fixed;
    // Opening may flip the unavailable or needs-reset flag, which the app state shows, so a state
    // publish is queued.
    if (fixed_password_open(state.store, fixed)) push_ui_event(state, ui::StateChanged{});
    if (!fixed.empty()) out.emplace_back(auth::AuthMode::fixed, std::move(fixed));
  }
  return out;
}

std::vector<std::string> session_collect_matching(const std::vector<IncomingSession>& incoming,
                                                  std::string_view peer_id) {
  std::vector<std::string> ids;
  for (const auto& s : incoming) {
    if (pending_request_of_peer(s, peer_id)) ids.push_back(s.conn_id);
  }
  return ids;
}

void session_reject_incoming(CoreState& state, std::string_view conn_id, std::string_view reason) {
  signal_send_envelope(state.signal_link, conn_id, auth_reject(reason));
  send_bye(state, conn_id, reason);
}

void session_reject_busy(CoreState& state, std::string_view conn_id) { session_send_auth_reject(state, conn_id, "busy"); }

void session_handle_incoming(CoreState& state, const Json& message) {
  const Json* conn_value = json_member(message, "connId");
  const Json* from_value = json_member(message, "from");
  if (!conn_value || !conn_value->is_string() || !from_value || !from_value->is_string()) return;
  const std::string conn_id = conn_value->get<std::string>();
  const std::string from = from_value->get<std::string>();
  // The conn ID must be 1 to 128 UTF-16 units and the sender a well-formed device ID. Anything
  // else is ignored without a reply.
  if (conn_id.empty() || utf16_length(conn_id) > kMaxConnIdUnits || !is_device_id(from)) return;
  // A conn ID already used in either direction is ignored rather than rejected, so a repeat never
  // disturbs the existing session.
  if (incoming_find(state.incoming, conn_id) || outgoing_find(state.outgoing, conn_id)) return;

  // Checked in this order, so a disabled host answers "disabled" even to a locked-out peer.
  if (!state.store.config.allow_remote) return session_reject_incoming(state, conn_id, "disabled");
  if (session_is_locked_out(state, from)) return session_reject_incoming(state, conn_id, "locked");
  if (count_active(state) >= kMaxActiveHosts) return session_reject_incoming(state, conn_id, "busy");

  // A peer at its cap loses its oldest pending request (the first in the list) to make room for
  // the new one.
  if (auto mine = session_collect_matching(state.incoming, from); mine.size() >= kMaxChallengedPerPeer) {
    session_reject_busy(state, mine.front());
  }
  // With the global cap reached, the first untried challenged request is turned away as busy. When
  // there is none, the newcomer is refused instead.
  if (count_pending(state) >= kMaxPendingRequests) {
    // Only a request with no wrong code yet may give way: evicting one that tried would reset its count.
    std::optional<std::string> evict;
    for (const auto& s : state.incoming) {
      if (s.state == IncomingState::challenged && s.wrong_codes == 0) {
        evict = s.conn_id;
        break;
      }
    }
    if (!evict) return session_reject_incoming(state, conn_id, "busy");
    session_reject_busy(state, *evict);
  }

  IncomingSession s;
  s.conn_id = conn_id;
  s.peer_id = from;
  const Json* name = json_member(message, "fromName");
  // The offered name loses its layout control characters and is clipped to 64 UTF-16 units before
  // it reaches the confirm text.
  if (name && name->is_string()) s.peer_name = clip_utf16(strip_layout_controls(name->get_ref<const std::string&>()), 64);
  s.peer_platform = sanitize_platform(json_member(message, "fromPlatform"));
  state.incoming.push_back(std::move(s));
  log::info(kHostVerifyLog, "[session] 收到连接请求 {} 来自 {}", conn_id, format_device_id(from));
  // A keyring dialog must not stay up into the session: it would show in the picture and take keys.
  keyring_prompt_withdraw(state, PromptWithdrawal::request);
  push_ui_event(state, ui::Timer{RequestTimeout{conn_id}, kRequestTimeoutMs});
  session_send_challenge(state, conn_id);
}

void session_send_challenge(CoreState& state, std::string_view conn_id) {
  auto i = incoming_find(state.incoming, conn_id);
  if (!i) return;
  std::vector<auth::ChallengeSecret> secrets;
  Json ys = Json::object();
  for (auto& [mode, secret] : session_accepted_secrets(state)) {
    const std::string name(auth::auth_mode_name(mode));
    // Skips empty secrets and a second secret of the same mode, so ys holds at most one value per
    // mode name.
    if (secret.empty() || ys.contains(name)) continue;
    auth::HostChallenge challenge = auth::host_challenge_value(mode, secret);
    ys[name] = std::move(challenge.y_text);
    secrets.push_back(std::move(challenge.secret));
  }
  IncomingSession& s = state.incoming[*i];
  // Each challenge, including a new one after a wrong code, gets a fresh nonce and replaces the
  // stored secrets.
  s.nonce = auth::gen_nonce();
  s.challenge_secrets = std::move(secrets);
  Json m = Json::object();
  m["kind"] = "challenge";
  m["nonce"] = *s.nonce;
  m["ys"] = std::move(ys);
  m["hostName"] = state.store.config.device_name;
  m["hostPlatform"] = state.platform;
  // The fixed password is set but cannot be opened now: a viewer that has it learns why it is not
  // offered instead of spending an attempt on it. Older viewers ignore the key.
  const std::string& mode = state.store.config.verify_mode;
  if ((mode == "fixed" || mode == "both") && state.store.fixed_password_unavailable) m["fixedUnavailable"] = true;
  signal_send_envelope(state.signal_link, s.conn_id, std::move(m));
}

void session_handle_host_auth(CoreState& state, std::string_view conn_view, const Json& data) {
  const std::string conn_id(conn_view);
  auto i = incoming_find(state.incoming, conn_id);
  if (!i || state.incoming[*i].state != IncomingState::challenged) return;
  const Json* xs = json_member(data, "xs");
  const Json* tags = json_member(data, "tags");
  // A malformed answer is ignored before the nonce is taken, so the challenge stays open for a
  // well-formed one.
  if (!xs || !xs->is_object() || !tags || !tags->is_object()) return;
  IncomingSession& s = state.incoming[*i];
  std::optional<std::string> nonce = std::exchange(s.nonce, std::nullopt);
  std::optional<std::vector<auth::ChallengeSecret>> secrets = std::exchange(s.challenge_secrets, std::nullopt);
  if (!nonce || !secrets) return;  // one answer per challenge
  // Counted before verification, so every answer used up adds one, whatever its outcome.
  s.wrong_codes += 1;
  const std::string peer = s.peer_id;
  const std::uint32_t wrong = s.wrong_codes;

  // Checked again because the setting or a lockout may have changed since the challenge went out.
  if (!state.store.config.allow_remote) return session_send_auth_reject(state, conn_id, "disabled");
  if (session_is_locked_out(state, peer)) return session_send_auth_reject(state, conn_id, "locked");

  // The transcript context binds the nonce just used up, this host's device ID (empty when unset)
  // and the peer's ID.
  const auth::TranscriptContext context{*nonce, state.store.config.device_id.value_or(""), peer};
  std::optional<auth::VerifiedAuth> verified = auth::host_verify_auth(*secrets, xs, tags, context);
  if (verified) {
    // A code renewed or a mode switched off since the challenge no longer opens the door.
    bool still = false;
    for (const auto& [mode, secret] : session_accepted_secrets(state)) still |= mode == verified->mode && secret == verified->secret;
    if (!still) verified.reset();
  }
  if (verified) {
    // A correct answer clears the peer's failure history before the busy and confirm checks.
    state.peer_failures.erase(peer);
    // Checked again, because another session may have become active since the request was
    // admitted.
    if (count_active(state) >= kMaxActiveHosts) return session_send_auth_reject(state, conn_id, "busy");
    if (state.store.config.require_confirm && !state.skip_confirm) {
      return ask_local_user(state, state.incoming[*i], std::move(*verified));
    }
    return session_accept_host_auth(state, conn_id, *verified);
  }

  // A failure that starts a lockout answers "locked" instead of "bad-code", and only if the
  // session is still listed after the failure is recorded.
  if (session_record_auth_failure(state, peer) != LockoutStarted::none) {
    if (incoming_find(state.incoming, conn_id)) session_send_auth_reject(state, conn_id, "locked");
    return;
  }
  // Saturates at zero: for example, once wrong reaches kMaxWrongCodes the viewer is told 0
  // remaining, and the session closes as "too-many" instead of being challenged again.
  const std::uint32_t remaining = wrong >= kMaxWrongCodes ? 0 : kMaxWrongCodes - wrong;
  log::info(kHostVerifyLog, "[session] 验证码错误 {} 剩余 {} 次", conn_id, remaining);
  Json m = auth_reject("bad-code");
  m["remaining"] = remaining;
  signal_send_envelope(state.signal_link, conn_id, std::move(m));
  if (wrong < kMaxWrongCodes) {
    session_send_challenge(state, conn_id);
  } else {
    incoming_close(state, conn_id, "too-many", true);
  }
}

}  // namespace molvex_core
