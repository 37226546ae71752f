#pragma once
// Answers the host's offer with our own peer connection: one video codec the viewer decodes (plus
// FlexFEC when the host offers it), a fingerprint check against what the MAC covered, the answer
// sent through the native host, the picture path started and the session's loop running.
// Blocks while the WebRTC layer works (a few milliseconds); run it on a runtime worker.
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/webrtc/config.hpp"
#include "viewer/renderer.hpp"
#include "viewer/session/session_state.hpp"

namespace molvex_viewer {

struct SessionStartOptions {
  std::vector<std::string> local_addresses;  // empty: every interface (tests: 127.0.0.1)
  rtc::PacketHook packet_hook;               // tests inject loss here
  // How long a connected session may go without its first picture before it ends.
  std::chrono::milliseconds first_picture_timeout{25000};
};

using SessionStartResult = std::variant<std::shared_ptr<NativeSessionHandle>, std::string>;

SessionStartResult native_session_start(const boost::asio::any_io_executor& executor, const std::string& conn_id,
                                        const std::string& offer_sdp, const Json& ice_servers,
                                        std::unique_ptr<Renderer> renderer, NativeHost host,
                                        SessionStartOptions options = {});

}  // namespace molvex_viewer
