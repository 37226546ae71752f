#pragma once
// Xlib's default error handler exits the process. Errors on displays registered here are ignored
// (the request fails, the injector goes on); errors on other displays go to the handler installed
// before ours.
#include <X11/Xlib.h>

namespace molvex_platform::injector {

void watch_x_errors(Display* display);
void unwatch_x_errors(Display* display);

}  // namespace molvex_platform::injector
