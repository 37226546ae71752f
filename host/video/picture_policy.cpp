/*
 * Checks the thread's inputs in a fixed order: a pending first picture outranks everything, then
 * the hold before connecting, then a new grab, and last a repeat of the still picture.
 */
#include "host/video/picture_policy.hpp"

#include <algorithm>

namespace molvex_host {

PictureChoice next_picture(const PictureInputs& in) {
  using Duration = molvex_media::MonoTime::duration;
  if (in.first_for) {
    if (!in.newest) return WaitUntil{};
    const auto wait_end = *in.first_for + kFirstPictureWait;
    if (*in.newest + in.frame_interval >= *in.first_for || in.now >= wait_end) return TakeGrab{};
    return WaitUntil{wait_end};
  }
  if (in.before_connection && in.encoder_warm) return WaitUntil{};
  if (in.new_grab) return TakeGrab{};
  if (!in.last_encode || !in.newest) return WaitUntil{};
  Duration every = kStillRepeat;
  // The repeat interval of 200 ms shortens to when refining can start, but never below one frame:
  // at 30 fps with refine_at 10 ms after the last encode it is about 33 ms.
  if (in.refine_at) every = std::max<Duration>(in.frame_interval, std::min<Duration>(*in.refine_at - *in.last_encode, every));
  const auto due = *in.last_encode + every;
  if (in.now >= due || in.keyframe_due) return SendLastAgain{};
  return WaitUntil{due};
}

}  // namespace molvex_host
