// Our consent checks and what counts as their answer: only the peer's own answer to a check still
// open, signed with its password.
#include "platform/webrtc/impl/ice_consent.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <cstring>
#include <functional>

namespace molvex_platform::webrtc {
namespace {

// Our ufrag, the peer's ufrag and the peer's password. Checks are signed with the peer's password,
// and answers must be signed with it.
const std::string kLocalUfrag = "LOCL", kRemoteUfrag = "REMT", kRemotePwd = "the-peers-password-0123456";

// The peer's side: libnice's STUN agent checks our request with its own credentials and answers it,
// as the peer's ICE agent does.
std::vector<std::uint8_t> peer_answer(const std::vector<std::uint8_t>& check, const std::string& password) {
  // The known-attributes list ends with 0. The agent requires short-term credentials and a
  // FINGERPRINT on what it validates.
  StunAgent agent;
  const std::uint16_t known[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_PRIORITY,
                                 STUN_ATTRIBUTE_USE_CANDIDATE, 0};
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  // The peer expects USERNAME as its own ufrag, a colon, then ours, because the check is addressed
  // to it. Any other username fails validation and yields an empty answer.
  std::string username = kRemoteUfrag + ":" + kLocalUfrag, key = password;
  // The validater looks the username up in this list, which ends with an all-null entry.
  StunDefaultValidaterData credentials[] = {
      {reinterpret_cast<std::uint8_t*>(username.data()), username.size(), reinterpret_cast<std::uint8_t*>(key.data()),
       key.size()},
      {nullptr, 0, nullptr, 0}};
  StunMessage request;
  if (stun_agent_validate(&agent, &request, check.data(), check.size(), stun_agent_default_validater, credentials) !=
      STUN_VALIDATION_SUCCESS) {
    return {};
  }
  // An arbitrary loopback source for the answer's mapped address; the code under test only needs
  // some address there.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(40000);
  inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
  std::vector<std::uint8_t> answer(STUN_MAX_MESSAGE_SIZE_IPV6);
  std::size_t length = answer.size();
  // Claiming the role opposite to the check's keeps the reply from becoming a role-conflict error:
  // a check marked ICE-CONTROLLED gets a controlling answerer.
  bool controlling = stun_message_has_attribute(&request, STUN_ATTRIBUTE_ICE_CONTROLLED);  // the other role
  StunMessage message;
  if (stun_usage_ice_conncheck_create_reply(&agent, &request, &message, answer.data(), &length,
                                            reinterpret_cast<const sockaddr_storage*>(&from), sizeof from,
                                            &controlling, 0x99, STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
      STUN_USAGE_ICE_RETURN_SUCCESS) {
    return {};
  }
  // The reply call shrinks `length` to the bytes it wrote.
  answer.resize(length);
  return answer;
}

// A success answer to `check` with a mapped address, signed (and fingerprinted) with `key`.
std::vector<std::uint8_t> answer_signed_with(const std::vector<std::uint8_t>& check, const std::string& key) {
  // Skips validating the request entirely. The check's bytes are only used so the response copies
  // its transaction ID, which lets forged answers with chosen keys be built.
  StunAgent agent;
  const std::uint16_t known[] = {0};
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  StunMessage request{};
  request.buffer = const_cast<std::uint8_t*>(check.data());
  request.buffer_len = check.size();
  request.agent = &agent;
  std::vector<std::uint8_t> out(STUN_MAX_MESSAGE_SIZE_IPV6);
  StunMessage answer;
  if (!stun_agent_init_response(&agent, &answer, out.data(), out.size(), &request)) return {};
  sockaddr_in mapped{};
  mapped.sin_family = AF_INET;
  mapped.sin_port = htons(40000);
  if (stun_message_append_xor_addr(&answer, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, reinterpret_cast<const sockaddr_storage*>(&mapped),
                                   sizeof mapped) != STUN_MESSAGE_RETURN_SUCCESS) {
    return {};
  }
  // finish_message adds MESSAGE-INTEGRITY under `key` plus a FINGERPRINT and returns the total
  // length. A zero length leaves the vector empty.
  out.resize(stun_agent_finish_message(&agent, &answer, reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  return out;
}

TEST(ConsentChecks, ChecksCarryTheTagAndTheRoleOnceTheCredentialsAreKnown) {
  ConsentChecks checks;
  EXPECT_NE(checks.tag(), 0u);
  // Before credentials are set, make produces nothing, whatever the path or time.
  EXPECT_TRUE(checks.make({1, true, false}, 0, 0).empty());
  checks.set_credentials(kLocalUfrag, kRemoteUfrag, kRemotePwd);
  // The first argument carries the PRIORITY value and flags for ICE-CONTROLLING and USE-CANDIDATE,
  // as the assertions below read them. The second is the path id that answer later returns, and
  // the third the time in ms.
  const auto check = checks.make({0x6E7F1EFF, true, true}, 3, 0);
  ASSERT_GE(check.size(), 20u);
  EXPECT_EQ(check[0], 0x00);
  EXPECT_EQ(check[1], 0x01);  // a Binding request
  const std::uint32_t tag = checks.tag();
  // The tag fills the first four bytes of the transaction ID, bytes 8 to 11, most significant
  // first. Answers can therefore be told apart as answers to these checks.
  EXPECT_EQ(std::vector<std::uint8_t>(check.begin() + 8, check.begin() + 12),
            (std::vector<std::uint8_t>{static_cast<std::uint8_t>(tag >> 24), static_cast<std::uint8_t>(tag >> 16),
                                       static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)}));
  // A bare StunMessage over the bytes is enough for reading attributes; no agent is needed.
  StunMessage message{};
  message.buffer = const_cast<std::uint8_t*>(check.data());
  message.buffer_len = check.size();
  EXPECT_TRUE(stun_message_has_attribute(&message, STUN_ATTRIBUTE_ICE_CONTROLLING));
  EXPECT_TRUE(stun_message_has_attribute(&message, STUN_ATTRIBUTE_USE_CANDIDATE));
  uint32_t priority = 0;
  EXPECT_EQ(stun_message_find32(&message, STUN_ATTRIBUTE_PRIORITY, &priority), STUN_MESSAGE_RETURN_SUCCESS);
  EXPECT_EQ(priority, 0x6E7F1EFFu);
  // The peer's ICE agent accepts it as a check of its own credentials.
  EXPECT_FALSE(peer_answer(check, kRemotePwd).empty());
}

// Each case makes a fresh check at t = 1000 ms and offers the answer `forge` makes of it at `at_ms`.
TEST(ConsentChecks, OnlyThePeersOwnAnswerToAnOpenCheckCounts) {
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& check)> forge;
    std::uint64_t at_ms;
    bool counts;
  };
  const auto genuine = [](const std::vector<std::uint8_t>& check) { return peer_answer(check, kRemotePwd); };
  // Only answers inside the window and signed with the peer's password count. One made by other
  // code with that password also counts, so acceptance rests on the transaction and the signature,
  // not on who built it.
  const std::vector<Case> cases = {
      {"the peer's answer", genuine, 1050, true},
      {"the peer's answer, late", genuine, 1000 + ConsentChecks::kAnswerWindowMs + 1, false},
      {"signed with another password",
       [](const std::vector<std::uint8_t>& check) { return answer_signed_with(check, "not-the-peers-password"); }, 1050,
       false},
      {"signed with the password, made without the peer's agent",
       [](const std::vector<std::uint8_t>& check) { return answer_signed_with(check, kRemotePwd); }, 1050, true},
      {"the bare header of a success answer with the check's transaction",
       [](const std::vector<std::uint8_t>& check) {
         std::vector<std::uint8_t> answer(check.begin(), check.begin() + 20);
         answer[0] = 0x01, answer[1] = 0x01, answer[2] = 0, answer[3] = 0;
         return answer;
       },
       1050, false},
      {"the check sent back", [](const std::vector<std::uint8_t>& check) { return check; }, 1050, false},
      {"the peer's answer cut short",
       [&](const std::vector<std::uint8_t>& check) {
         auto answer = genuine(check);
         // Removes the last 8 bytes, the size of a FINGERPRINT attribute, so the header's length
         // no longer matches the buffer. Inputs shorter than that become empty rather than
         // underflowing.
         answer.resize(answer.size() > 8 ? answer.size() - 8 : 0);
         return answer;
       },
       1050, false},
      {"nothing", [](const std::vector<std::uint8_t>&) { return std::vector<std::uint8_t>{}; }, 1050, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object per case, so no earlier case has already closed the check's transaction.
    ConsentChecks checks;
    checks.set_credentials(kLocalUfrag, kRemoteUfrag, kRemotePwd);
    const auto check = checks.make({1, false, false}, 11, 1000);
    ASSERT_FALSE(check.empty());
    const auto answer = c.forge(check);
    const auto path = checks.answer(answer, c.at_ms);
    // ASSERT, so the dereference below never runs when no path came back.
    ASSERT_EQ(path.has_value(), c.counts);
    if (c.counts) {
      EXPECT_EQ(*path, 11u);
      // Once only: a replay finds the transaction closed.
      EXPECT_FALSE(checks.answer(answer, c.at_ms + 10).has_value());
    }
  }
}

// Many checks left open give up the oldest, whose answer then no longer counts; new credentials
// give up all of them.
TEST(ConsentChecks, OpenChecksAreBounded) {
  ConsentChecks checks;
  checks.set_credentials(kLocalUfrag, kRemoteUfrag, kRemotePwd);
  const auto first = checks.make({1, false, false}, 0, 0);
  std::vector<std::uint8_t> last;
  // Together with `first` this makes kOpenMax + 1 open checks, one over the bound. The oldest,
  // `first`, is dropped, and the last one, made with path id kOpenMax, stays answerable.
  for (std::size_t i = 1; i <= ConsentChecks::kOpenMax; ++i) last = checks.make({1, false, false}, i, 0);
  EXPECT_FALSE(checks.answer(peer_answer(first, kRemotePwd), 10).has_value());
  EXPECT_EQ(checks.answer(peer_answer(last, kRemotePwd), 10), std::optional<std::uint32_t>(ConsentChecks::kOpenMax));
  const auto open = checks.make({1, false, false}, 5, 20);
  // Setting the same credentials again still gives up every open check, including the one made at
  // 20 ms.
  checks.set_credentials(kLocalUfrag, kRemoteUfrag, kRemotePwd);
  EXPECT_FALSE(checks.answer(peer_answer(open, kRemotePwd), 30).has_value());
}

}  // namespace
}  // namespace molvex_platform::webrtc
