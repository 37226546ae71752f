// The viewer's handling of challenges, results and offers on one core state.
#include <gtest/gtest.h>

#include "core/auth/spake.hpp"
#include "core/base/json_read.hpp"
#include "core/rtc_relay.hpp"
#include "core/vault.hpp"
#include "platform/secret/testing/memory_secret_store.hpp"
#include "core/viewer_verify.hpp"

#include <algorithm>
#include "tests/core/state_fixture.hpp"

namespace molvex_core {
namespace {

using namespace testing;

class ViewerStepsTest : public StateFixture {
 protected:
  OutgoingSession& session() { return state.outgoing.at(0); }
  std::vector<Json> page() { return {session().page_queue.begin(), session().page_queue.end()}; }
};

TEST_F(ViewerStepsTest, ChallengeNonceAndHostTexts) {
  struct Case {
    const char* name;
    Json nonce;
    bool taken;
  };
  const Case cases[] = {
      {"16 hex digits", std::string(16, 'a'), true},
      {"128 mixed-case digits", std::string(64, 'A') + std::string(64, 'f'), true},
      {"15 digits", std::string(15, 'a'), false},
      {"129 digits", std::string(129, '0'), false},
      {"not hexadecimal", std::string(31, '0') + "g", false},
      {"a number", 1234567890123456, false},
      {"absent", Json(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.outgoing.clear();
    auto& s = add_outgoing("c1", OutgoingState::connecting);
    s.peer_name = "旧名字";
    s.peer_platform = "win";
    Json data = {{"kind", "challenge"}, {"ys", {{"temp", "00"}}}, {"hostName", ""}, {"hostPlatform", "macos"}};
    if (!c.nonce.is_null()) data["nonce"] = c.nonce;
    session_handle_challenge(state, 0, data);
    EXPECT_EQ(session().state, c.taken ? OutgoingState::challenged : OutgoingState::connecting);
    EXPECT_EQ(page().size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(page()[0], (Json{{"kind", "challenge"}, {"nonce", c.nonce}, {"hostName", "旧名字"},
                                 {"hostPlatform", "win"}, {"autoAuth", false}}));
    }
  }
  // A long host name is clipped; a known platform replaces the old one.
  session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'b')},
                                          {"hostName", std::string(70, 'n')}, {"hostPlatform", "mac"}});
  EXPECT_EQ(session().peer_name, std::string(64, 'n'));
  EXPECT_EQ(session().peer_platform, "mac");
  // Controls, separators and bidi overrides are taken out before the clip; a name of nothing else
  // keeps the one known.
  session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'c')},
                                          {"hostName", "\u202e主机\n\n" + std::string(70, '\r') + "请输入"}});
  EXPECT_EQ(session().peer_name, "主机请输入");
  session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'd')}, {"hostName", "\u2028\u0085"}});
  EXPECT_EQ(session().peer_name, "主机请输入");
}

// A host saying its fixed password is unavailable keeps a text that only that password could match
// from being sent; a code shaped like a temporary one still goes, and so does everything when the
// challenge offers the fixed password after all.
TEST_F(ViewerStepsTest, ACodeOnlyTheUnavailableFixedPasswordCouldMatchIsNotSent) {
  const std::string y = auth::host_challenge_value(auth::AuthMode::temp, "ABCD2345").y_text;
  struct Case {
    const char* name;
    Json ys;
    const char* code;
    bool sent;
  };
  const Case cases[] = {
      {"fixed password, temp offered", {{"temp", y}}, "open sesame", false},
      {"fixed password, nothing offered", Json::object(), "open sesame", false},
      {"shaped like a temporary code", {{"temp", y}}, "abcd 2345", true},
      {"temporary shape, temp not offered", Json::object(), "ABCD2345", false},
      {"the challenge offers fixed anyway", {{"temp", y}, {"fixed", y}}, "open sesame", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.outgoing.clear();
    sent.clear();
    add_outgoing("c1", OutgoingState::connecting).window_label = "viewer-c1";
    session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'a')}, {"ys", c.ys},
                                            {"fixedUnavailable", true}});
    EXPECT_EQ(page().at(0).value("fixedUnavailable", false), !c.ys.contains("fixed"));
    session_submit_code(state, "viewer-c1", c.code, false);
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_EQ(page().back(), (Json{{"kind", "auth-result"}, {"ok", false}, {"reason", "fixed-unavailable"},
                                     {"tempOffered", c.ys.contains("temp")}}));
      EXPECT_TRUE(session().nonce.has_value()) << "the challenge still waits";
    }
  }
}

TEST_F(ViewerStepsTest, ResultsAndOffersOutOfTurnAreIgnored) {
  add_outgoing("c1", OutgoingState::connecting);
  session_handle_auth_result(state, 0, Json{{"kind", "auth-result"}, {"ok", true}, {"via", "temp"}, {"confirm", std::string(64, '0')}});
  session_handle_offer(state, 0, Json{{"kind", "offer"}, {"sdp", "v=0"}, {"fmac", std::string(64, '0')}});
  EXPECT_EQ(session().state, OutgoingState::connecting);
  EXPECT_TRUE(page().empty());
  EXPECT_TRUE(sent.empty());
  // A refusal reaches the page in any live state, with the reason clipped and the count copied.
  session_handle_auth_result(state, 0, Json{{"kind", "auth-result"}, {"ok", "yes"}, {"reason", std::string(40, 'r')}, {"remaining", 2.5}});
  ASSERT_EQ(page().size(), 1u);
  EXPECT_EQ(page()[0], (Json{{"kind", "auth-result"}, {"ok", false}, {"reason", std::string(32, 'r')}, {"remaining", 2.5}}));
}

TEST_F(ViewerStepsTest, AnUnanswerableChallengeStillGetsAnAnswer) {
  add_outgoing("c1", OutgoingState::connecting);
  session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'c')}, {"ys", {{"temp", "zz"}}}});
  session_answer_challenge(state, 0, "ABCD2345", false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"], (Json{{"kind", "auth"}, {"xs", Json::object()}, {"tags", Json::object()}}));
  EXPECT_FALSE(session().nonce.has_value());  // answered once
  EXPECT_FALSE(session().candidate_keys.has_value());
  session_answer_challenge(state, 0, "ABCD2345", false);
  EXPECT_EQ(sent.size(), 1u);
}

// The page learns when a "bad-code" cannot be about the code: the host offered a code kind, but the
// answer carried no usable value, or the result answers nothing outstanding (a second one for one
// answer). A plain wrong code, and a host that offered nothing, say nothing more.
TEST_F(ViewerStepsTest, ABadCodeSaysWhenTheExchangeItselfFailed) {
  const std::string y = auth::host_challenge_value(auth::AuthMode::temp, "ABCD2345").y_text;
  struct Case {
    const char* name;
    Json ys;
    std::vector<bool> exchange_failed;  // one "bad-code" result after another for the one answer
  };
  const Case cases[] = {
      {"a wrong code", {{"temp", y}}, {false}},
      {"the host's value cannot be used", {{"temp", "zz"}}, {true}},
      {"a second result for one answer", {{"temp", y}}, {false, true}},
      {"nothing offered", Json::object(), {false}},
  };
  const Json bad = {{"kind", "auth-result"}, {"ok", false}, {"reason", "bad-code"}, {"remaining", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.outgoing.clear();
    add_outgoing("c1", OutgoingState::connecting);
    session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'c')}, {"ys", c.ys}});
    session_answer_challenge(state, 0, "WXYZ2345", false);
    for (bool want : c.exchange_failed) {
      session_handle_auth_result(state, 0, bad);
      EXPECT_EQ(page().back().value("exchangeFailed", false), want) << page().back().dump();
    }
  }
}

TEST_F(ViewerStepsTest, AConfirmationTagThatDoesNotMatchEndsTheSessionAsInsecure) {
  auto host = auth::host_challenge_value(auth::AuthMode::temp, "ABCD2345");
  const std::string nonce(32, 'd');
  add_outgoing("c1", OutgoingState::connecting);
  session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", nonce}, {"ys", {{"temp", host.y_text}}}});
  session_answer_challenge(state, 0, "ABCD2345", false);
  ASSERT_TRUE(session().candidate_keys.has_value());
  // The tag of another key (a host that does not know the code, or a relay in the middle).
  auth::SessionKey other{};
  other.fill(7);
  sent.clear();
  session_handle_auth_result(state, 0, Json{{"kind", "auth-result"}, {"ok", true}, {"via", "temp"},
                                            {"confirm", auth::host_confirm_tag(other)}});
  bool bye_insecure = false;
  for (const auto& m : sent) bye_insecure |= m.value("type", "") == "bye" && m.value("reason", "") == "insecure";
  EXPECT_TRUE(bye_insecure) << Json(sent).dump();
  for (const auto& s : state.outgoing) {
    EXPECT_NE(s.state, OutgoingState::active);
    EXPECT_FALSE(s.session_key.has_value());
  }
}

TEST_F(ViewerStepsTest, NothingIsRelayedEitherWayBeforeTheSessionIsActive) {
  for (OutgoingState st : {OutgoingState::connecting, OutgoingState::challenged}) {
    state.outgoing.clear();
    sent.clear();
    add_outgoing("c1", st);
    session_relay_to_viewer(state, 0, Json{{"kind", "ice"}, {"candidate", "x"}});
    session_relay_to_viewer(state, 0, Json{{"kind", "bye-page"}});
    EXPECT_TRUE(page().empty());
    session_send_rtc(state, 0, Json{{"kind", "ice"}, {"candidate", "x"}});
    EXPECT_TRUE(sent.empty());
    session_send_rtc(state, 0, Json{{"kind", "hangup"}});  // a hangup may always go
    EXPECT_EQ(sent.size(), 1u);
  }
  // Active: both directions carry it.
  state.outgoing.clear();
  sent.clear();
  add_outgoing("c1", OutgoingState::active);
  session_relay_to_viewer(state, 0, Json{{"kind", "ice"}, {"candidate", "x"}});
  EXPECT_EQ(page().size(), 1u);
  session_send_rtc(state, 0, Json{{"kind", "ice"}, {"candidate", "x"}});
  EXPECT_EQ(sent.size(), 1u);

  // The host side: before Active only a hangup does anything, and it ends the request.
  for (IncomingState st : {IncomingState::challenged, IncomingState::awaiting_confirm}) {
    state.incoming.clear();
    auto& in = add_incoming("h1", st);
    (void)in;
    take_events();
    session_relay_to_host(state, 0, Json{{"kind", "ice"}, {"candidate", "x"}});
    for (const auto& e : take_events()) EXPECT_FALSE(std::holds_alternative<ui::HostSignal>(e));
    ASSERT_EQ(state.incoming.size(), 1u);
  }
  state.incoming.clear();
  add_incoming("h2", IncomingState::active);
  take_events();
  session_relay_to_host(state, 0, Json{{"kind", "ice"}, {"candidate", "x"}});
  auto events = take_events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const UiEvent& e) { return std::holds_alternative<ui::HostSignal>(e); }), 1);
}

// Built by moves only, so the test itself never copies it recursively.
Json ice_nested(std::size_t levels) {
  Json v = "x";
  for (std::size_t i = 0; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  Json m{{"kind", "ice"}};
  m["candidate"] = std::move(v);
  return m;
}

// What the page hands over is relayed as it is; a value nested past the bound never is (each copy
// and each dump of it on the way would recurse once per level).
TEST_F(ViewerStepsTest, APageMessageNestedPastTheBoundIsNotRelayed) {
  add_outgoing("c1", OutgoingState::active);
  struct Case {
    std::size_t levels;  // inside the message object
    bool sent;
  };
  for (const Case c : {Case{kJsonMaxDepth - 1, true}, Case{kJsonMaxDepth, false}, Case{5000, false}}) {
    sent.clear();
    session_send_rtc(state, 0, ice_nested(c.levels));
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.levels;
  }
}

TEST_F(ViewerStepsTest, ASavedPasswordIsClearedOnlyWhenTheHostSaysTheCodeIsWrong) {
  state.store.secret_store = std::make_shared<KeychainVault>(
      "svc", std::make_shared<molvex_platform::secret::MemorySecretStore>());
  auto sealed = state.store.secret_store->seal("123456789", "S3cret!~");
  ASSERT_TRUE(sealed);
  auto host = auth::host_challenge_value(auth::AuthMode::fixed, "S3cret!~");
  for (const char* reason : {"locked", "busy", "disabled", "too-many", "bad-code"}) {
    SCOPED_TRACE(reason);
    state.store.config.devices = {Device{.id = "123456789", .saved_pw = *sealed}};
    state.outgoing.clear();
    add_outgoing("c1", OutgoingState::connecting);
    session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'e')},
                                            {"ys", {{"fixed", host.y_text}}}});
    ASSERT_TRUE(session().saved_password_used);
    session_handle_auth_result(state, 0, Json{{"kind", "auth-result"}, {"ok", false}, {"reason", reason}});
    const bool wrong = std::string_view(reason) == "bad-code";
    EXPECT_EQ(state.store.config.devices[0].saved_pw.empty(), wrong);
    EXPECT_EQ(page().back().contains("savedInvalid"), wrong) << page().back().dump();
  }
}

// A saved password "A" sealed earlier, then a new one saved for B and A's host challenging, with the
// keyring in each state. Only a key made anew (the old one vanished) proves A's text dead at once; a
// locked keyring keeps it, and a key that is there but not A's drops A when A is tried.
TEST_F(ViewerStepsTest, SavedPasswordsFollowWhatBecameOfTheirKey) {
  using molvex_platform::secret::MemorySecretStore;
  using molvex_platform::secret::StoreError;
  const molvex_platform::secret::ItemName item{"svc", std::string(kVaultAccount)};
  struct Case {
    const char* name;
    std::function<void(MemorySecretStore&)> keyring;
    bool b_saved, a_kept_after_save, a_kept_after_challenge;
  };
  const Case cases[] = {
      {"locked", [](MemorySecretStore& k) { k.fail(MemorySecretStore::Op::read, StoreError{2, "locked"}); },
       false, true, true},
      {"item missing", [&](MemorySecretStore& k) { k.erase(item); }, true, false, false},
      {"wrong key", [&](MemorySecretStore& k) { k.put(item, std::vector<std::uint8_t>(32, 7)); }, true, true, false},
      {"key of the wrong size", [&](MemorySecretStore& k) { k.put(item, std::vector<std::uint8_t>(16, 7)); },
       true, false, false},
  };
  auto host = auth::host_challenge_value(auth::AuthMode::fixed, "pw-a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyring = std::make_shared<MemorySecretStore>();
    auto sealed_a = KeychainVault("svc", keyring).seal("123456789", "pw-a");
    ASSERT_TRUE(sealed_a);
    c.keyring(*keyring);
    state.store.secret_store = std::make_shared<KeychainVault>("svc", keyring);
    state.store.config.devices = {Device{.id = "123456789", .saved_pw = *sealed_a}};
    take_events();

    state.outgoing.clear();
    auto& b = add_outgoing("c-b", OutgoingState::active);
    b.peer_id = "222222222";
    b.remember = true;
    b.password_to_save = "pw-b";
    EXPECT_EQ(session_save_peer_password(state, 0, "fixed", std::nullopt), c.b_saved);
    const Device* a = store_find_device(state.store, "123456789");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->saved_pw == *sealed_a, c.a_kept_after_save);
    EXPECT_EQ(kinds(take_events()), c.b_saved ? std::vector<std::size_t>{kDevicesChanged} : std::vector<std::size_t>{});
    if (c.b_saved) {
      EXPECT_EQ(state.store.secret_store->open("222222222", store_find_device(state.store, "222222222")->saved_pw),
                "pw-b");
    }

    state.outgoing.clear();
    add_outgoing("c-a", OutgoingState::connecting);
    session_handle_challenge(state, 0, Json{{"kind", "challenge"}, {"nonce", std::string(32, 'e')},
                                            {"ys", {{"fixed", host.y_text}}}});
    EXPECT_FALSE(session().saved_password_used);
    a = store_find_device(state.store, "123456789");
    EXPECT_EQ(a->saved_pw == *sealed_a, c.a_kept_after_challenge);
    // The list is published again when the challenge itself cleared A's text.
    const bool cleared_now = c.a_kept_after_save && !c.a_kept_after_challenge;
    EXPECT_EQ(kinds(take_events()), cleared_now ? std::vector<std::size_t>{kDevicesChanged} : std::vector<std::size_t>{});
    const Json saved_file = file();
    for (const Json& d : saved_file["devices"]) {
      if (d["id"] == "123456789") {
        EXPECT_EQ(d.contains("savedPw"), c.a_kept_after_challenge);
      }
    }
  }
}

// A live session hands the page only the peer kinds it acts on; the rest would only cost it time.
TEST_F(ViewerStepsTest, OnlyThePeerKindsThePageActsOnReachIt) {
  add_outgoing("c1", OutgoingState::active);
  for (const char* kind : {"ice", "toast", "hangup", "bye", "connect-error", "answer", "x-unknown", ""}) {
    session_relay_to_viewer(state, 0, Json{{"kind", kind}, {"reason", "peer-chose-this"}});
  }
  std::vector<std::string> kinds;
  for (const Json& m : page()) kinds.push_back(m["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"ice", "toast"}));
}

// A live host session gets only the peer kinds it acts on.
TEST_F(ViewerStepsTest, OnlyThePeerKindsTheHostSessionActsOnReachIt) {
  add_incoming("h1", IncomingState::active);
  take_events();
  for (const char* kind : {"ice", "toast", "hangup", "bye", "challenge", "auth-result", "offer", "connect-error",
                           "x-unknown", ""}) {
    session_relay_to_host(state, 0, Json{{"kind", kind}, {"reason", "peer-chose-this"}});
  }
  std::vector<std::string> kinds;
  for (const auto& e : take_events())
    if (auto* signal = std::get_if<ui::HostSignal>(&e)) kinds.push_back(signal->message["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"ice", "toast", "hangup", "bye"}));
}

// What a peer causes stays within the page's flight, held or handed on, in count and in bytes; what
// the core says itself (a bye) still gets through, and room comes back as the page runs its events.
TEST_F(ViewerStepsTest, PeerMessagesBeyondThePagesFlightAreDropped) {
  const Json small{{"kind", "ice"}, {"candidate", {{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}}}};
  const Json big{{"kind", "ice"}, {"candidate", std::string(130000, 'c')}};
  struct Case {
    const char* name;
    const Json* message;
    bool subscribed;
  };
  for (const Case c : {Case{"small, held", &small, false}, Case{"small, handed on", &small, true},
                       Case{"big, held", &big, false}, Case{"big, handed on", &big, true}}) {
    SCOPED_TRACE(c.name);
    state.outgoing.clear();
    take_events();
    add_outgoing("c1", OutgoingState::active).subscribed = c.subscribed;
    for (int i = 0; i < 300; ++i) session_relay_to_viewer(state, 0, *c.message);
    std::vector<UiEvent> events = take_events();
    const std::size_t taken = c.subscribed ? events.size() : page().size();
    const std::size_t weight = page_message_weight(*c.message);
    EXPECT_EQ(taken, std::min(kPageFlightMessages, kPageFlightBytes / weight));
    EXPECT_EQ(session().page_flight->messages(), c.subscribed ? taken : 0u);
    outgoing_close(state, "c1", "closed", true);
    const std::vector<Json> held = page();
    std::vector<UiEvent> last = take_events();
    EXPECT_EQ(c.subscribed ? std::get<ui::SessionSignal>(last.at(0)).message : held.back(),
              (Json{{"kind", "bye"}, {"reason", "closed"}}));
  }
  // The page has run what it was handed: the next message goes through.
  state.outgoing.clear();
  add_outgoing("c2", OutgoingState::active).subscribed = true;
  for (int i = 0; i < 300; ++i) session_relay_to_viewer(state, 0, small);
  EXPECT_EQ(take_events().size(), kPageFlightMessages);
  EXPECT_EQ(session().page_flight->messages(), 0u);
  session_relay_to_viewer(state, 0, small);
  EXPECT_EQ(kinds(take_events()), std::vector<std::size_t>{kSessionSignal});
}

}  // namespace
}  // namespace molvex_core
