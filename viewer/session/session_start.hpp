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

// Why a start failed. The text is for the log; the kind says whose fault it was: this device, or the
// host's offer itself (not a description the parser takes, or one with a fingerprint outside its MAC).
struct StartError {
  enum class Kind { local, bad_description, insecure };
  StartError(std::string t, Kind k = Kind::local) : text(std::move(t)), kind(k) {}
  std::string text;
  Kind kind;
};

using SessionStartResult = std::variant<std::shared_ptr<NativeSessionHandle>, StartError>;

// How a failed start ends the connection: the bye's reason for the host and the end reason for the
// page. A refused offer gets a reason the page explains in Chinese; the parser's words stay in the log.
struct StartEnd {
  std::string bye, page_reason;
};
StartEnd native_start_end(const StartError& error);

SessionStartResult native_session_start(const boost::asio::any_io_executor& executor, const std::string& conn_id,
                                        const std::string& offer_sdp, const Json& ice_servers,
                                        std::unique_ptr<Renderer> renderer, NativeHost host,
                                        SessionStartOptions options = {});

}  // namespace molvex_viewer
