#include "platform/webrtc/impl/ice_consent.hpp"

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace molvex_platform::webrtc {
namespace {

// Attributes an answer may carry that we understand; others that ask to be understood make it
// count for nothing (libnice's agent reports them after checking the integrity).
const std::uint16_t kKnownAttributes[] = {
    STUN_ATTRIBUTE_MAPPED_ADDRESS, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_USERNAME,
    STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_ERROR_CODE, STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES,
    STUN_ATTRIBUTE_PRIORITY, STUN_ATTRIBUTE_USE_CANDIDATE, 0};

constexpr std::size_t kTagAt = 8;  // in the datagram: after type, length and cookie

}  // namespace

struct ConsentChecks::Agent {
  StunAgent stun;
};

ConsentChecks::ConsentChecks() : agent_(std::make_unique<Agent>()) {
  stun_agent_init(&agent_->stun, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
  std::random_device random;
  while (tag_ == 0) tag_ = random();
}

ConsentChecks::~ConsentChecks() = default;

void ConsentChecks::set_credentials(const std::string& local_ufrag, const std::string& remote_ufrag,
                                    const std::string& remote_pwd) {
  while (!open_.empty()) forget_oldest();
  username_ = local_ufrag.empty() || remote_ufrag.empty() || remote_pwd.empty() ? "" : remote_ufrag + ":" + local_ufrag;
  password_ = remote_pwd;
}

void ConsentChecks::forget_oldest() {
  stun_agent_forget_transaction(&agent_->stun, open_.front().id);
  open_.pop_front();
}

void ConsentChecks::expire(std::uint64_t now_ms) {
  while (!open_.empty() && now_ms - open_.front().sent_ms > kAnswerWindowMs) forget_oldest();
}

std::vector<std::uint8_t> ConsentChecks::make(const ConsentRequest& request, std::uint32_t path, std::uint64_t now_ms) {
  if (!ready()) return {};
  expire(now_ms);
  if (open_.size() == kOpenMax) forget_oldest();
  std::vector<std::uint8_t> buffer(STUN_MAX_MESSAGE_SIZE_IPV6);
  StunMessage message;
  if (!stun_agent_init_request(&agent_->stun, &message, buffer.data(), buffer.size(), STUN_BINDING)) return {};
  // The tag goes in before anything is signed: the agent remembers the ID as finished.
  const std::uint32_t tag = tag_;
  buffer[kTagAt] = static_cast<std::uint8_t>(tag >> 24);
  buffer[kTagAt + 1] = static_cast<std::uint8_t>(tag >> 16);
  buffer[kTagAt + 2] = static_cast<std::uint8_t>(tag >> 8);
  buffer[kTagAt + 3] = static_cast<std::uint8_t>(tag);
  // The role's tie-breaker matters only in a role conflict, which the roles from the descriptions
  // never make; the checks libnice sent settled any.
  const std::uint64_t tie = (std::uint64_t{tag_} << 32) | 0x4D58u;
  if ((request.nominate && request.controlling &&
       stun_message_append_flag(&message, STUN_ATTRIBUTE_USE_CANDIDATE) != STUN_MESSAGE_RETURN_SUCCESS) ||
      stun_message_append32(&message, STUN_ATTRIBUTE_PRIORITY, request.priority) != STUN_MESSAGE_RETURN_SUCCESS ||
      stun_message_append64(&message, request.controlling ? STUN_ATTRIBUTE_ICE_CONTROLLING : STUN_ATTRIBUTE_ICE_CONTROLLED,
                            tie) != STUN_MESSAGE_RETURN_SUCCESS ||
      stun_message_append_bytes(&message, STUN_ATTRIBUTE_USERNAME, username_.data(), username_.size()) !=
          STUN_MESSAGE_RETURN_SUCCESS) {
    return {};
  }
  const std::size_t length = stun_agent_finish_message(&agent_->stun, &message,
                                                       reinterpret_cast<const std::uint8_t*>(password_.data()),
                                                       password_.size());
  if (length == 0) return {};
  Open open{};
  stun_message_id(&message, open.id);
  open.path = path;
  open.sent_ms = now_ms;
  open_.push_back(open);
  buffer.resize(length);
  return buffer;
}

std::optional<std::uint32_t> ConsentChecks::answer(std::span<const std::uint8_t> datagram, std::uint64_t now_ms) {
  expire(now_ms);
  if (open_.empty() || datagram.size() < kTagAt + 4) return std::nullopt;
  StunMessage message;
  const StunValidationStatus status =
      stun_agent_validate(&agent_->stun, &message, datagram.data(), datagram.size(), nullptr, nullptr);
  // Validation found the transaction among ours and checked the integrity with the key it was sent
  // with; an error answer may carry none (400, 401), so only success counts.
  if (status != STUN_VALIDATION_SUCCESS || stun_message_get_class(&message) != STUN_RESPONSE ||
      stun_message_get_method(&message) != STUN_BINDING) {
    return std::nullopt;
  }
  StunTransactionId id;
  stun_message_id(&message, id);
  const auto it = std::find_if(open_.begin(), open_.end(),
                               [&](const Open& o) { return std::memcmp(o.id, id, sizeof o.id) == 0; });
  if (it == open_.end()) return std::nullopt;
  const std::uint32_t path = it->path;
  open_.erase(it);  // the agent closed the transaction itself
  return path;
}

}  // namespace molvex_platform::webrtc
