#pragma once
// Consent checks of our own (RFC 7675): Binding requests on a pair, signed with the peer's password,
// and the answers to them. An answer counts only when it closes one of our open checks (its
// transaction ID, which nobody off the path sees) and its MESSAGE-INTEGRITY verifies with the
// peer's password: a STUN header from the peer's address costs nothing to forge, and a replayed
// answer finds its transaction already closed. Every transaction ID begins with a tag of this
// connection, by which the kernel hands the answers to our socket beside libnice's (udp_batch.hpp)
// instead of libnice, which would drop them as answers to nothing it asked. libnice's STUN library
// builds and checks the messages. Network thread only.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace molvex_platform::webrtc {

struct ConsentRequest {
  std::uint32_t priority = 0;  // PRIORITY: a peer-reflexive candidate's from the local candidate
  bool controlling = false;    // ICE-CONTROLLING, else ICE-CONTROLLED
  bool nominate = false;       // USE-CANDIDATE (controlling only)
};

class ConsentChecks {
 public:
  // Open checks at most (below the 200 libnice's agent keeps); the oldest is given up for a new one.
  // Five seconds of a missing pair's checks and of probes to 16 others fit.
  static constexpr std::size_t kOpenMax = 160;
  // An answer later than this no longer counts.
  static constexpr std::uint64_t kAnswerWindowMs = 5000;

  ConsentChecks();
  ~ConsentChecks();
  ConsentChecks(const ConsentChecks&) = delete;
  ConsentChecks& operator=(const ConsentChecks&) = delete;

  // The first four bytes of every transaction ID we send; never zero.
  std::uint32_t tag() const { return tag_; }
  // USERNAME is "remote:local"; the key is the peer's password. Open checks are given up.
  void set_credentials(const std::string& local_ufrag, const std::string& remote_ufrag, const std::string& remote_pwd);
  bool ready() const { return !username_.empty(); }

  // A check for the pair the caller names `path`; empty before the credentials are known.
  std::vector<std::uint8_t> make(const ConsentRequest& request, std::uint32_t path, std::uint64_t now_ms);
  // The path of the check that `datagram` answers with success, when it is a genuine answer to one
  // of ours, in time; nothing for anything else (forged, replayed, late, an error answer).
  std::optional<std::uint32_t> answer(std::span<const std::uint8_t> datagram, std::uint64_t now_ms);

 private:
  struct Open {
    std::uint8_t id[16];  // cookie and transaction ID, as stun_message_id gives them
    std::uint32_t path;
    std::uint64_t sent_ms;
  };
  void forget_oldest();
  void expire(std::uint64_t now_ms);

  struct Agent;
  std::unique_ptr<Agent> agent_;
  std::uint32_t tag_ = 0;
  std::string username_;
  std::string password_;  // libnice's agent keeps a pointer to it for each open check
  std::deque<Open> open_;
};

}  // namespace molvex_platform::webrtc
