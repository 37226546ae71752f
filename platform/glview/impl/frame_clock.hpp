#pragma once
// The window's frame clock as the picture view's timing sees it: the clock's before- and after-paint
// signals time each paint, and a picture drawn is reported presented at the after-paint of the paint
// that put it up (without a compositor GTK reports no presentation time, so that moment stands in
// for it, estimated). The figures go to PresentTiming (present_timing.hpp) and the log.
#include "view_core.hpp"

namespace molvex_platform::glview {

// Follows the frame clock the area has now (it changes when the area moves to another toplevel).
void watch_frame_clock(const ImplPtr& impl);
// Stops following it (the area is unrealized).
void unwatch_frame_clock(PictureView::Impl& impl);
// Reports every picture drawn so far as presented now.
void flush_presented(PictureView::Impl& impl);
// Writes the timing summary to the log once one is due.
void log_timing(PictureView::Impl& impl);

}  // namespace molvex_platform::glview
