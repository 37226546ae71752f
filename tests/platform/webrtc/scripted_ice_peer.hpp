#pragma once
// A controlling ICE peer straight on libnice, standing for an independent implementation: it
// gathers on the addresses it is given, checks every pair before it nominates one, and then sends
// from whichever of its addresses the test names, whatever pair the other side selected (ICE lets
// the controlling side do that, and browsers do on machines with several addresses). Built and used
// on its own network thread; the waits are for the test thread.
#include <nice/agent.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/network_thread.hpp"
#include "platform/webrtc/impl/transport.hpp"

namespace molvex_platform::webrtc::testing {

class ScriptedIcePeer final : public Transport {
 public:
  ScriptedIcePeer(NetworkThread& thread, const std::vector<std::string>& addresses) : thread_(thread) {
    thread_.call([&] {
      agent_ = nice_agent_new_full(thread_.context(), NICE_COMPATIBILITY_RFC5245,
                                   static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_REGULAR_NOMINATION));
      g_object_set(agent_, "controlling-mode", TRUE, nullptr);
      g_object_set(agent_, "ice-tcp", FALSE, nullptr);
      for (const auto& text : addresses) {
        NiceAddress address;
        nice_address_init(&address);
        nice_address_set_from_string(&address, text.c_str());
        nice_agent_add_local_address(agent_, &address);
      }
      stream_ = nice_agent_add_stream(agent_, 1);
      g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(+[](NiceAgent* agent, NiceCandidate* c, gpointer data) {
                         auto* self = static_cast<ScriptedIcePeer*>(data);
                         gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
                         std::lock_guard lock(self->mutex_);
                         self->candidates_.emplace_back(sdp + 2);  // without "a="
                         g_free(sdp);
                         self->cv_.notify_all();
                       }),
                       this);
      g_signal_connect(agent_, "component-state-changed",
                       G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer data) {
                         auto* self = static_cast<ScriptedIcePeer*>(data);
                         std::lock_guard lock(self->mutex_);
                         self->ready_ = self->ready_ || state == NICE_COMPONENT_STATE_READY;
                         self->cv_.notify_all();
                       }),
                       this);
      // libnice moves back to a pair it prefers when a later check succeeds; this peer insists.
      g_signal_connect(agent_, "new-selected-pair-full",
                       G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate*, gpointer data) {
                         auto* self = static_cast<ScriptedIcePeer*>(data);
                         char text[NICE_ADDRESS_STRING_LEN] = {};
                         nice_address_to_string(&local->addr, text);
                         if (self->from_.empty() || self->from_ == text) return;
                         self->thread_.post([self] { self->select(); });
                       }),
                       this);
      nice_agent_attach_recv(
          agent_, stream_, 1, thread_.context(),
          +[](NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data) {
            static_cast<ScriptedIcePeer*>(data)->deliver(Bytes(reinterpret_cast<std::uint8_t*>(buffer), length));
          },
          this);
      nice_agent_gather_candidates(agent_, stream_);
    });
  }
  ~ScriptedIcePeer() override {
    thread_.call([&] {
      nice_agent_attach_recv(agent_, stream_, 1, thread_.context(), nullptr, nullptr);
      g_signal_handlers_disconnect_by_data(agent_, this);
      g_object_unref(agent_);
    });
  }

  IceCredentials credentials() {
    IceCredentials out;
    thread_.call([&] {
      gchar *ufrag = nullptr, *pwd = nullptr;
      nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
      out = {ufrag, pwd};
      g_free(ufrag);
      g_free(pwd);
    });
    return out;
  }
  void set_remote(const IceCredentials& remote, const std::vector<std::string>& candidates) {
    thread_.call([&] {
      nice_agent_set_remote_credentials(agent_, stream_, remote.ufrag.c_str(), remote.pwd.c_str());
      for (const auto& line : candidates) {
        const std::string sdp = "a=" + line;
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, sdp.c_str());
        if (c == nullptr) continue;
        GSList* list = g_slist_append(nullptr, c);
        nice_agent_set_remote_candidates(agent_, stream_, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
      }
    });
  }
  // Every candidate once gathering gave at least `count`.
  std::vector<std::string> candidates(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return candidates_.size() >= count; });
    return candidates_;
  }
  bool wait_ready() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; });
  }

  // From now on sends from its candidate at `address` to the other side's host candidate. False
  // when it has no such pair.
  bool send_from(const std::string& address) {
    return *thread_.call([&] {
      from_ = address;
      return select();
    });
  }

  bool send(Bytes packet) override {
    return nice_agent_send(agent_, stream_, 1, static_cast<guint>(packet.size()),
                           reinterpret_cast<const gchar*>(packet.data())) >= 0;
  }

 private:
  bool select() {
    GSList* locals = nice_agent_get_local_candidates(agent_, stream_, 1);
    GSList* remotes = nice_agent_get_remote_candidates(agent_, stream_, 1);
    const NiceCandidate* local = nullptr;
    const NiceCandidate* remote = nullptr;
    for (GSList* i = locals; i != nullptr; i = i->next) {
      auto* c = static_cast<NiceCandidate*>(i->data);
      char text[NICE_ADDRESS_STRING_LEN] = {};
      nice_address_to_string(&c->addr, text);
      if (from_ == text) local = c;
    }
    for (GSList* i = remotes; i != nullptr; i = i->next) {
      auto* c = static_cast<NiceCandidate*>(i->data);
      if (c->type == NICE_CANDIDATE_TYPE_HOST) remote = c;
    }
    const bool ok = local != nullptr && remote != nullptr &&
                    nice_agent_set_selected_pair(agent_, stream_, 1, local->foundation, remote->foundation);
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return ok;
  }

  NetworkThread& thread_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> candidates_;
  bool ready_ = false;
  std::string from_;  // the local address it sends from, once the test named one (network thread)
};

}  // namespace molvex_platform::webrtc::testing
