#pragma once
// A WebRTC peer connection: ICE (libnice), DTLS 1.2, SRTP, one BUNDLE transport, one video section
// and (next) SCTP data channels. A shareable handle; every method may be called from any thread.
// Callbacks fire on the connection's network thread: they must not block and should only post.
// After close() no callback fires and nothing touches the callbacks' captures.
//
// The host (offerer):  create -> add_video_track -> create_offer -> set_local_description -> send
//   the offer; set_remote_description(answer); add_ice_candidate for each relayed candidate;
//   on "connected", write_rtp on the track and read_rtcp for key-frame requests.
// The viewer (answerer): create (media.receive_video) -> set_remote_description(offer) ->
//   create_answer -> set_local_description -> send the answer; on_track gives the remote track,
//   read_rtp it; write_rtcp carries its NACKs and PLIs.
// Dropping the last handle closes the connection without firing further callbacks.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/webrtc/config.hpp"
#include "platform/webrtc/session.hpp"
#include "platform/webrtc/stats.hpp"
#include "platform/webrtc/track.hpp"

namespace molvex_platform::webrtc {

struct PeerConnectionCallbacks {
  std::function<void(const IceCandidate&)> on_candidate;
  std::function<void()> on_gathering_done;  // end of local candidates (no candidate with it)
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(IceConnectionState)> on_ice_state;
  std::function<void(std::shared_ptr<RemoteVideoTrack>)> on_track;
  std::function<void()> on_closed;
};

// Our outgoing video as announced in the description.
struct VideoTrackInit {
  std::uint32_t ssrc = 0;
  std::uint32_t fec_ssrc = 0;  // used when FlexFEC is agreed
  std::string cname;
  std::string stream_id;
  std::string track_id;
};

template <class T>
using RtcResult = std::variant<T, RtcError>;
using RtcStatus = std::optional<RtcError>;  // none: success

class PeerConnectionImpl;

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  static RtcResult<std::shared_ptr<PeerConnection>> create(Configuration config, PeerConnectionCallbacks callbacks);
  ~PeerConnection();  // close() when still open
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Before the offer or answer.
  RtcResult<std::shared_ptr<LocalVideoTrack>> add_video_track(const VideoTrackInit& init);

  RtcResult<Description> create_offer();
  RtcResult<Description> create_answer();
  RtcStatus set_local_description(const Description& description);
  RtcStatus set_remote_description(const Description& description);
  // Before or after the remote description; an empty candidate means end-of-candidates. TCP and
  // mDNS candidates are ignored without error.
  RtcStatus add_ice_candidate(const IceCandidate& candidate);
  std::optional<Description> local_description() const;
  std::optional<Description> remote_description() const;

  PeerConnectionState state() const;
  StatsReport get_stats();
  // The receiver's own feedback (generic NACK, PLI): one RTCP packet or compound.
  RtcStatus write_rtcp(std::span<const std::uint8_t> packet);
  // DTLS close_notify, ICE (and TURN) released, tracks ended, "closed" fired; returns within a few
  // seconds even when the peer has vanished. Idempotent.
  void close();

  // The same operations completing on the caller's Asio executor (token: use_awaitable, a handler).
  template <class Token>
  auto async_create_offer(Token&& token) {
    return run_async<RtcResult<Description>>([self = shared_from_this()] { return self->create_offer(); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_create_answer(Token&& token) {
    return run_async<RtcResult<Description>>([self = shared_from_this()] { return self->create_answer(); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_set_local_description(Description d, Token&& token) {
    return run_async<RtcStatus>([self = shared_from_this(), d] { return self->set_local_description(d); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_set_remote_description(Description d, Token&& token) {
    return run_async<RtcStatus>([self = shared_from_this(), d] { return self->set_remote_description(d); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_add_ice_candidate(IceCandidate c, Token&& token) {
    return run_async<RtcStatus>([self = shared_from_this(), c] { return self->add_ice_candidate(c); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_get_stats(Token&& token) {
    return run_async<StatsReport>([self = shared_from_this()] { return self->get_stats(); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_write_rtcp(std::vector<std::uint8_t> packet, Token&& token) {
    return run_async<RtcStatus>([self = shared_from_this(), packet] { return self->write_rtcp(packet); },
                                std::forward<Token>(token));
  }
  template <class Token>
  auto async_close(Token&& token) {
    return run_async<bool>([self = shared_from_this()] {
      self->close();
      return true;
    }, std::forward<Token>(token));
  }

 private:
  explicit PeerConnection(std::shared_ptr<PeerConnectionImpl> impl);
  // Runs `op` (which waits on the network thread) on a helper thread so the caller's executor never
  // blocks, then completes the handler on its associated executor.
  void run_detached(std::function<void()> op);

  template <class R, class Token>
  auto run_async(std::function<R()> op, Token&& token) {
    return boost::asio::async_initiate<Token, void(R)>(
        [this, op = std::move(op)](auto handler) mutable {
          auto work = boost::asio::make_work_guard(handler);
          auto state = std::make_shared<std::pair<decltype(handler), decltype(work)>>(std::move(handler), std::move(work));
          run_detached([state, op = std::move(op)] {
            R result = op();
            auto executor = state->second.get_executor();
            boost::asio::post(executor, [state, result = std::move(result)]() mutable {
              std::move(state->first)(std::move(result));
            });
          });
        },
        token);
  }

  std::shared_ptr<PeerConnectionImpl> impl_;
};

}  // namespace molvex_platform::webrtc
