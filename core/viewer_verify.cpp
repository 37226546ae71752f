/*
 * Handles the viewer side of the code exchange. session_handle_challenge stores the host's nonce
 * and its per-mode challenge values and relays the challenge to the page. When the host offers
 * "fixed", it answers at most once per start with a decrypted saved password. session_submit_code
 * checks a typed code and passes it to session_answer_challenge. That builds "auth" with one x and
 * tag per offered mode and keeps the resulting candidate keys. session_handle_auth_result picks
 * the session key from the host's confirmation or reports the failure, and
 * session_save_peer_password seals a fixed password the user asked to keep.
 */
#include "core/viewer_verify.hpp"

#include "core/auth/random.hpp"
#include "core/auth/spake.hpp"
#include "core/base/layout_controls.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/sessions.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kViewerVerifyLog = "molvex_core::session";
constexpr std::size_t kMaxChallengeYs = 8;  // one per code kind, with room to spare

// Accepts only a string of 16 to 128 hex digits in either case, so a 15-digit nonce fails.
bool is_nonce(const Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() < 16 || text.size() > 128) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// True when the stored challenge holds a string value under any known mode name.
bool challenge_offers_a_code(const OutgoingSession& s) {
  if (!s.challenge_ys) return false;
  for (auth::AuthMode mode : auth::kAuthModes) {
    const Json* y = json_member(*s.challenge_ys, auth::auth_mode_name(mode));
    if (y && y->is_string()) return true;
  }
  return false;
}

// Whether the host may take this text as its temporary code: the shape every temporary code has.
bool could_be_temp_code(std::string_view code) {
  // The code must normalise to exactly 8 characters, all from the temporary-code alphabet.
  const std::string normal = auth::normalize_secret(auth::AuthMode::temp, code);
  if (normal.size() != 8) return false;
  return normal.find_first_not_of(auth::kTempCodeAlphabet) == std::string::npos;
}

void forget_saved_password(CoreState& state, const std::string& peer_id) {
  // The device list is only reported as changed when the store says it cleared something.
  if (store_clear_device_password(state.store, peer_id)) push_ui_event(state, ui::DevicesChanged{});
}

}  // namespace

void session_handle_challenge(CoreState& state, std::size_t index, const Json& data) {
  OutgoingSession& s = state.outgoing[index];
  // A repeated challenge while already challenged replaces the nonce and values.
  if (s.state != OutgoingState::connecting && s.state != OutgoingState::challenged) return;
  const Json* nonce = json_member(data, "nonce");
  // A malformed nonce drops the whole message and leaves the earlier challenge in place.
  if (!is_nonce(nonce)) return;
  s.nonce = nonce->get<std::string>();
  const Json* ys = json_member(data, "ys");
  if (ys && ys->is_object()) {
    // Only the string members are used: nothing nested from the host is kept or copied.
    Json kept = Json::object();
    for (const auto& [mode, y] : ys->items()) {
      // Members that are not strings are skipped, and at most kMaxChallengeYs are kept in
      // iteration order.
      if (y.is_string() && kept.size() < kMaxChallengeYs) kept[mode] = y;
    }
    s.challenge_ys = std::move(kept);
  } else {
    s.challenge_ys.reset();
  }
  // Keys from an earlier answer belong to the old nonce and are dropped.
  s.candidate_keys.reset();
  if (const Json* name = json_member(data, "hostName"); name && name->is_string()) {
    // Layout controls are stripped and the name is clipped to 64 UTF-16 units. An empty result
    // keeps the previous name.
    std::string shown = clip_utf16(strip_layout_controls(name->get_ref<const std::string&>()), 64);
    if (!shown.empty()) s.peer_name = std::move(shown);
  }
  if (std::string platform = sanitize_platform(json_member(data, "hostPlatform")); !platform.empty()) {
    s.peer_platform = std::move(platform);
  }
  if (s.state == OutgoingState::connecting) s.state = OutgoingState::challenged;
  const Json* fixed_y = s.challenge_ys ? json_member(*s.challenge_ys, "fixed") : nullptr;
  // Believed only when the challenge indeed leaves the fixed password out.
  const Json* fixed_unavailable = json_member(data, "fixedUnavailable");
  // Example: with fixedUnavailable true but a string "fixed" value, the flag stays false.
  s.host_fixed_unavailable = fixed_unavailable && fixed_unavailable->is_boolean() && fixed_unavailable->get<bool>() &&
                             !(fixed_y && fixed_y->is_string());

  std::optional<std::string> saved;
  // A saved password is looked up only when the host offers "fixed" and none has been used since
  // the start.
  if (!s.saved_password_tried && fixed_y && fixed_y->is_string()) {
    const std::string peer = s.peer_id;
    bool list_changed = store_drop_passwords_of_lost_key(state.store);
    const Device* device = store_find_device(state.store, peer);
    const bool had_saved = device && !device->saved_pw.empty();
    // Returns the decrypted password, if any, after dropping a stored one that no longer decrypts.
    // Checking saved_pw before and after tells whether the list changed.
    saved = store_drop_undecryptable_password(state.store, peer);
    device = store_find_device(state.store, peer);
    if (had_saved && device && device->saved_pw.empty()) list_changed = true;
    if (list_changed) push_ui_event(state, ui::DevicesChanged{});
  }
  OutgoingSession& r = state.outgoing[index];
  r.saved_password_used = saved.has_value();
  // tried is set only when a password came back, so a later challenge may look again if none
  // decrypted.
  if (saved) r.saved_password_tried = true;
  Json page = Json::object();
  page["kind"] = "challenge";
  page["nonce"] = *r.nonce;
  page["hostName"] = r.peer_name;
  page["hostPlatform"] = r.peer_platform;
  page["autoAuth"] = r.saved_password_used;
  if (r.host_fixed_unavailable) page["fixedUnavailable"] = true;
  const std::string conn_id = r.conn_id;
  (void)outgoing_relay_msg(state, index, std::move(page));
  if (saved) {
    log::info(kViewerVerifyLog, "[session] 使用保存的密码自动认证 {}", conn_id);
    // The challenge page goes out first; then the saved password answers "fixed" only.
    session_answer_challenge(state, index, *saved, true);
  }
}

void session_submit_code(CoreState& state, std::string_view label, std::string_view code, bool remember) {
  auto i = outgoing_index_by_window(state.outgoing, label);
  if (!i) return;
  OutgoingSession& s = state.outgoing[*i];
  // The nonce is cleared once answered, so a second submit before a new challenge is ignored.
  if (s.state != OutgoingState::challenged || !s.nonce) return;
  const Json* temp_y = s.challenge_ys ? json_member(*s.challenge_ys, "temp") : nullptr;
  const bool temp_offered = temp_y && temp_y->is_string();
  // When the host cannot use its fixed password, only a temporary-code-shaped code with "temp"
  // offered is sent. Anything else is answered locally.
  if (s.host_fixed_unavailable && !(temp_offered && could_be_temp_code(code))) {
    // Only the fixed password could match this, and the host cannot open it now: answering would cost
    // an attempt for nothing. The challenge stays open for a temporary code.
    log::info(kViewerVerifyLog, "[session] 对方的固定密码暂时不可用，未提交 {}", s.conn_id);
    const std::string conn_id = s.conn_id;
    outgoing_buffer_msg(state, conn_id,
                        Json{{"kind", "auth-result"}, {"ok", false}, {"reason", "fixed-unavailable"}, {"tempOffered", temp_offered}});
    return;
  }
  // A typed answer is never treated as the saved password, so its failure cannot erase the saved
  // one.
  s.saved_password_used = false;
  s.remember = remember;
  if (remember) {
    s.password_to_save = std::string(code);
  } else {
    s.password_to_save.reset();
  }
  session_answer_challenge(state, *i, code, false);
}

void session_answer_challenge(CoreState& state, std::size_t index, std::string_view secret, bool saved) {
  OutgoingSession& s = state.outgoing[index];
  if (!s.nonce || s.state != OutgoingState::challenged) return;
  // The answer is bound to the nonce, the host's id and this device's id (empty when unset).
  const auth::TranscriptContext context{*s.nonce, s.peer_id, state.store.config.device_id.value_or("")};
  Json xs = Json::object();
  Json tags = Json::object();
  std::vector<auth::AuthCandidate> candidates;
  for (auth::AuthMode mode : auth::kAuthModes) {
    if (saved && mode != auth::AuthMode::fixed) continue;
    const std::string name(auth::auth_mode_name(mode));
    const Json* y = s.challenge_ys ? json_member(*s.challenge_ys, name) : nullptr;
    if (!y || !y->is_string()) continue;
    auto value = auth::viewer_auth_value(mode, secret, y->get_ref<const std::string&>(), context);
    // A mode whose value cannot be computed gets no x, no tag and no candidate.
    if (!value) continue;
    xs[name] = std::move(value->x_text);
    tags[name] = std::move(value->tag);
    candidates.push_back(value->candidate);
  }
  // One answer per challenge: the nonce is consumed here.
  s.nonce.reset();
  // No candidates become nullopt, which the result handler reads as no answer outstanding.
  if (candidates.empty()) {
    s.candidate_keys.reset();
  } else {
    s.candidate_keys = std::move(candidates);
  }
  Json m = Json::object();
  m["kind"] = "auth";
  m["xs"] = std::move(xs);
  m["tags"] = std::move(tags);
  signal_send_envelope(state.signal_link, s.conn_id, std::move(m));
}

void session_handle_auth_result(CoreState& state, std::size_t index, const Json& data) {
  OutgoingSession& s = state.outgoing[index];
  const Json* ok_value = json_member(data, "ok");
  // Anything but a boolean true counts as failure.
  const bool ok = ok_value && ok_value->is_boolean() && ok_value->get<bool>();
  Json page = Json::object();
  page["kind"] = "auth-result";
  page["ok"] = ok;
  const std::string conn_id = s.conn_id;
  if (ok) {
    if (s.state != OutgoingState::challenged) return;
    // The candidates are taken out at once, so a second result cannot reuse them.
    std::vector<auth::AuthCandidate> candidates = std::exchange(s.candidate_keys, std::nullopt).value_or(std::vector<auth::AuthCandidate>{});
    const std::string via = json_str_clipped(data, "via", 32, "");
    // The host's "via" and "confirm" must match one candidate. With no match the session ends as
    // insecure.
    auto key = auth::select_key_by_host_confirm(candidates, json_member(data, "via"), json_member(data, "confirm"));
    if (!key) {
      log::warn(kViewerVerifyLog, "[session] 被控端确认值校验失败，可能遭到中间人攻击 {}", conn_id);
      send_bye(state, conn_id, "insecure");
      outgoing_close(state, conn_id, "insecure", true);
      return;
    }
    s.session_key = *key;
    s.state = OutgoingState::active;
    s.started_at = state.clock->now_ms();
    log::info(kViewerVerifyLog, "[session] 控制端认证通过 {} via {}{}", conn_id, via, s.saved_password_used ? "（保存的密码）" : "");
    const bool auto_auth = s.saved_password_used;
    if (!auto_auth) {
      std::optional<std::string> matched;
      // A non-string "matched" becomes "?", which never equals via, so nothing is stored.
      if (const Json* m = json_member(data, "matched")) matched = m->is_string() ? m->get<std::string>() : "?";
      const std::optional<bool> saved = session_save_peer_password(state, index, via, matched);
      page["pwSaved"] = saved.value_or(false);
      // Asked to remember the password and could not: the page says so instead of dropping it silently,
      // and whether the keyring is only locked (nothing may ask to unlock it while a session runs).
      if (saved == false) {
        page["pwSaveFailed"] = true;
        if (state.store.secret_store->keyring_state() == KeyringState::locked) page["pwSaveLocked"] = true;
      }
    }
    page["autoAuth"] = auto_auth;
    // The page gets ready for native playback now, while the host prepares its offer.
    if (state.native_viewer_enabled && !s.native_failed) page["native"] = true;
    // The typed password is not kept once the save step has run.
    state.outgoing[index].password_to_save.reset();
    push_ui_event(state, ui::StateChanged{});
    outgoing_buffer_msg(state, conn_id, std::move(page));
    return;
  }
  // Failures for an ended session are not relayed.
  if (s.state == OutgoingState::ended) return;
  // A missing reason is reported as "bad-code".
  page["reason"] = json_str_clipped(data, "reason", 32, "bad-code");
  if (const Json* remaining = json_member(data, "remaining"); remaining && remaining->is_number()) {
    page["remaining"] = *remaining;
  }
  // A wrong code and a tampered exchange look the same to the host. Here they part: the host offered
  // a code kind, yet no answer of ours with a key is outstanding (its values could not be used, or
  // this result answers nothing we sent), so the code itself was never what failed.
  if (page["reason"] == "bad-code" && !s.candidate_keys && challenge_offers_a_code(s)) page["exchangeFailed"] = true;
  s.candidate_keys.reset();
  s.password_to_save.reset();
  const bool was_saved = std::exchange(s.saved_password_used, false);
  // Only a "bad-code" failure of a saved password erases it; other reasons keep it.
  if (was_saved && page["reason"] == "bad-code") {
    log::info(kViewerVerifyLog, "[session] 保存的密码已失效，已清除 {}", conn_id);
    forget_saved_password(state, std::string(s.peer_id));
    page["savedInvalid"] = true;
  }
  (void)outgoing_relay_msg(state, index, std::move(page));
}

std::optional<bool> session_save_peer_password(CoreState& state, std::size_t index, std::string_view via,
                                               const std::optional<std::string>& matched) {
  OutgoingSession& s = state.outgoing[index];
  // The pending password is taken out whatever the outcome.
  std::optional<std::string> password = std::exchange(s.password_to_save, std::nullopt);
  const std::string peer = s.peer_id, name = s.peer_name, platform = s.peer_platform, conn_id = s.conn_id;
  if (!s.remember) {
    // Not asked to remember: a previously saved password for this peer is forgotten.
    forget_saved_password(state, peer);
    return std::nullopt;
  }
  // A temporary code is never stored.
  if (via != "fixed" || (matched && *matched != via)) return std::nullopt;
  if (!password) return std::nullopt;
  if (!store_find_device(state.store, peer)) {
    // An unknown peer gets a device entry first, so the sealed text has somewhere to go.
    store_remember_device(state.store, peer, name, platform, static_cast<double>(state.clock->now_ms()));
  }
  bool saved = false, dropped = false;
  Device* device = store_find_device(state.store, peer);
  // Example: a 65-unit password fails the kMaxCodeUnits check, leaves saved false and the page
  // shows pwSaveFailed.
  if (!password->empty() && utf16_length(*password) <= kMaxCodeUnits && state.store.secret_store->available() && device) {
    if (auto sealed = state.store.secret_store->seal(peer, *password)) {
      // This seal may have made the key anew: what was sealed before goes, this text stays.
      dropped = store_drop_passwords_of_lost_key(state.store);
      device->saved_pw = std::move(*sealed);
      // saved is true only when writing the config reports no error.
      saved = !store_save_config(state.store).has_value();
    }
  }
  log::info(kViewerVerifyLog, "[session] {} {}", saved ? "已保存对方的固定密码（系统加密）" : "系统加密不可用，不保存密码", conn_id);
  if (saved || dropped) push_ui_event(state, ui::DevicesChanged{});
  // Returns false, not nullopt, when a password was ready but could not be stored.
  return saved;
}

}  // namespace molvex_core
