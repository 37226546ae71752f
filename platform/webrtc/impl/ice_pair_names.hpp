#pragma once
// libnice names a pair by its two candidates' foundations (nice_agent_set_selected_pair), and gives
// the peer-reflexive candidates of one address the same foundation: a NAT's new port after a
// rebinding shares its old port's, and libnice would pick the old. Such a candidate is renamed
// first, as a description's candidate at its address would rename it (it becomes server-reflexive:
// the peer's address as a NAT shows it).
#include <sys/socket.h>

#include <optional>
#include <string>

typedef struct _NiceAgent NiceAgent;

namespace molvex_platform::webrtc {

// A foundation that names the remote candidate at `remote` and no other: its own, or `rename_to`
// once the candidate is renamed so. None when libnice knows no candidate there.
std::optional<std::string> remote_foundation_alone(NiceAgent* agent, unsigned stream, unsigned component,
                                                   const sockaddr_storage& remote, const std::string& rename_to);

}  // namespace molvex_platform::webrtc
