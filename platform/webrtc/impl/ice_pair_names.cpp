/*
 * Looks up the remote candidate libnice knows at `remote` and returns its foundation. When another
 * candidate shares that foundation, it hands libnice a server-reflexive copy named `rename_to` at
 * the same address and returns that name.
 */
#include "platform/webrtc/impl/ice_pair_names.hpp"

#include <nice/agent.h>

#include <cstring>

#include "platform/webrtc/impl/ice_addresses.hpp"

namespace molvex_platform::webrtc {

std::optional<std::string> remote_foundation_alone(NiceAgent* agent, unsigned stream, unsigned component,
                                                   const sockaddr_storage& remote, const std::string& rename_to) {
  NiceCandidate* found = nullptr;
  bool shared = false;  // its foundation names another candidate too
  GSList* candidates = nice_agent_get_remote_candidates(agent, stream, component);
  for (GSList* i = candidates; i != nullptr; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    // When several candidates match the address, the last one in libnice's list wins.
    if (auto address = udp_address(c); address && same_address(*address, remote)) found = c;
  }
  // Skipped when nothing matched, so `shared` stays false and the result is none.
  for (GSList* i = candidates; found != nullptr && i != nullptr; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    shared = shared || (c != found && std::strcmp(c->foundation, found->foundation) == 0);
  }
  std::optional<std::string> name;
  if (found != nullptr) name = found->foundation;
  if (shared) {
    NiceCandidate* renamed = nice_candidate_copy(found);
    renamed->type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    g_strlcpy(renamed->foundation, rename_to.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    GSList* list = g_slist_append(nullptr, renamed);
    nice_agent_set_remote_candidates(agent, stream, component, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    name = rename_to;
  }
  // `name` already holds its own copy of the foundation, so freeing every candidate here, `found`
  // included, leaves it intact.
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return name;
}

}  // namespace molvex_platform::webrtc
