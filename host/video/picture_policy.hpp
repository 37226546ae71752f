#pragma once
// What the encoder thread encodes next, chosen on the thread's clock from what it holds: a pure
// decision, tested alone. The thread keeps the newest grab (moved out of the mailbox as it comes)
// and asks; the answer is to encode that grab, to encode the last picture again, or to wait.
//
// Before the viewer connects: once the encoder has done its one-time work (its first picture, a
// warm-up on a blank one, or an earlier session's) nothing is encoded and grabs are only kept. The
// sender would drop those frames, and the CPU goes to making the connection instead.
//
// The first picture after connecting: the newest grab if it began at most one frame interval
// before the connection. A picture left from while the connection was made would show the viewer
// the past, and a slow grab (the first of a capture) that began before the connection shows the
// screen from before it, so it counts by when it began, not by when it was handed over. Otherwise
// the grab the session asked for on connecting is waited for, up to 1.5 s (a still screen is
// grabbed once a second anyway); after that the newest grab goes out after all. Either way with
// its own capture instant: its pixels are as old as that, whatever the clock says now.
//
// A still screen: the last picture goes out again so the stream never drops below 5 frames a
// second, at once when a key frame is due, and at the frame rate while the encoder re-codes still
// areas finer, from when it can (a frame before then would re-code nothing).
#include <chrono>
#include <optional>
#include <variant>

#include "media/captured_frame.hpp"

namespace molvex_host {

inline constexpr std::chrono::milliseconds kFirstPictureWait{1500};
inline constexpr std::chrono::milliseconds kStillRepeat{200};

struct PictureInputs {
  molvex_media::MonoTime now;
  molvex_media::MonoTime::duration frame_interval;  // one frame at the configured rate
  // When the newest grab held began (none held yet: empty), and whether it came since the last
  // choice (else it was encoded or kept already).
  std::optional<molvex_media::MonoTime> newest;
  bool new_grab = false;
  // The session holds pictures back until the viewer connects, and it has not connected yet.
  bool before_connection = false;
  bool encoder_warm = false;  // its one-time work is done
  // The connection whose first picture is still to be chosen.
  std::optional<molvex_media::MonoTime> first_for;
  std::optional<molvex_media::MonoTime> last_encode;
  std::optional<molvex_media::MonoTime> refine_at;  // the encoder's next chance to refine still areas
  bool keyframe_due = false;
};

// Encode the newest grab, with its own capture instant.
struct TakeGrab {
  bool operator==(const TakeGrab&) const = default;
};
// Encode the last picture again, stamped now.
struct SendLastAgain {
  bool operator==(const SendLastAgain&) const = default;
};
// Nothing to encode before `at`; empty: before something changes (a grab, a connection, a flag).
struct WaitUntil {
  std::optional<molvex_media::MonoTime> at;
  bool operator==(const WaitUntil&) const = default;
};
using PictureChoice = std::variant<TakeGrab, SendLastAgain, WaitUntil>;

PictureChoice next_picture(const PictureInputs& in);

}  // namespace molvex_host
