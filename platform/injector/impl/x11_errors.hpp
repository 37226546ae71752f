#pragma once
// Xlib's default error handler exits the process. Displays registered here have their errors
// counted and otherwise ignored; errors on other displays go to the handler that was there before.
#include <X11/Xlib.h>

namespace molvex_platform::injector {

void watch_x_errors(Display* display);
void unwatch_x_errors(Display* display);
// Errors seen on the display since it was registered.
unsigned long x_error_count(Display* display);

}  // namespace molvex_platform::injector
