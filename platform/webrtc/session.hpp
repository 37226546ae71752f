#pragma once
// The records a peer connection exchanges with its owner: descriptions, candidates and states.
#include <string>
#include <string_view>

namespace molvex_platform::webrtc {

enum class DescriptionType { offer, answer };

struct Description {
  DescriptionType type = DescriptionType::offer;
  std::string sdp;
};

// A trickled candidate as browsers carry it; an empty `candidate` means end-of-candidates.
struct IceCandidate {
  std::string candidate;  // "candidate:..."
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string username_fragment;
};

enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState { new_, checking, connected, completed, disconnected, failed, closed };

std::string_view to_string(PeerConnectionState state);  // "new", "connecting", ...
std::string_view to_string(IceConnectionState state);

}  // namespace molvex_platform::webrtc
