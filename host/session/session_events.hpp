#pragma once
// What reaches a host session's task: everything goes through one first-in-first-out queue of
// LoopEvent, so the session handles one event at a time in arrival order and no source starves
// another; only the peer connection's events and the ends from the inbox go before the backlog
// (push_urgent), so that no end waits behind what the viewer queued. Tasks and threads of the
// session post through a SessionEventSender.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/file_not_saved.hpp"
#include "core/in_flight.hpp"
#include "host/session/event_fifo.hpp"
#include "platform/webrtc/data_channel.hpp"
#include "platform/webrtc/session.hpp"

namespace molvex_host {

using Json = nlohmann::ordered_json;
namespace rtc = molvex_platform::webrtc;

// Events of the peer connection, posted by its callbacks.
struct LocalCandidate {
  Json candidate;  // {candidate, sdpMid, sdpMLineIndex, usernameFragment}
};
struct ConnectionStateChanged {
  rtc::PeerConnectionState state;
};
using PeerEvent = std::variant<LocalCandidate, ConnectionStateChanged>;

enum class ChannelTag { ctrl, file, input };

// One data-channel event as the channel's reader took it; `bytes` is what the reader counted
// against the channel's cap and the session gives back when it takes the event.
struct ChannelEventIn {
  ChannelTag tag = ChannelTag::ctrl;
  rtc::DataChannelEvent event;
  std::size_t bytes = 0;
};

// One sample of the cursor worker.
struct CursorSample {
  bool inside = false;
  double x = 0, y = 0;
  std::optional<std::string> shape;
};

// One result of the file writer thread.
struct FileSaved {
  std::string id;
  std::filesystem::path path;
};
struct FileFailed {
  std::string id;
  std::string error;
  // A failure on this machine: the host's own user is told too (see WriterFailed).
  std::optional<molvex_core::FileSaveProblem> problem;
  std::filesystem::path path;  // with a problem: where the file would have gone
  std::string reason;
};
struct FileWritten {
  std::uint64_t bytes = 0;
  std::string id;                // the file written into, when the viewer is told (see WriterWritten)
  std::uint64_t file_bytes = 0;  // its bytes on disk now
};
using FileWriterResult = std::variant<FileSaved, FileFailed, FileWritten>;

struct KeyframeRequest {};
struct ToastRequest {
  std::string text;
};
struct ClipboardRead {
  std::string text;  // empty when the clipboard holds no text or could not be read
  bool initial = false;
};

using SessionEvent =
    std::variant<ChannelEventIn, CursorSample, KeyframeRequest, ToastRequest, FileWriterResult, ClipboardRead>;

// A peer message the core relayed for this session, and the end of the inbox.
struct InboxMessage {
  Json message;
  molvex_core::InFlightHoldPtr hold;  // counts it against the inbox's limits until it is handled
};
struct InboxClosed {};
// The periodic tick (250 ms); at most one waits in the queue at a time.
struct Tick {};

using LoopEvent = std::variant<InboxMessage, InboxClosed, PeerEvent, SessionEvent, Tick>;
using LoopQueue = EventFifo<LoopEvent>;

// The posting end every task and thread of a session holds. Posting after the session ended
// fails quietly (false).
class SessionEventSender {
 public:
  SessionEventSender() = default;
  explicit SessionEventSender(std::shared_ptr<LoopQueue> queue) : queue_(std::move(queue)) {}
  bool post(SessionEvent event) const { return queue_ && queue_->push(LoopEvent(std::move(event))); }
  // A connection's state change (its close, its failure) and local candidates: few, and taken first.
  bool post_peer(PeerEvent event) const { return queue_ && queue_->push_urgent(LoopEvent(std::move(event))); }

 private:
  std::shared_ptr<LoopQueue> queue_;
};

}  // namespace molvex_host
