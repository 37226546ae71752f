#pragma once
// The windows of another program's prompt, closed the way a window manager asks: WM_DELETE_WINDOW
// to each top-level window of that process. The prompt takes it as its user pressing Cancel.
#include <sys/types.h>

namespace molvex_platform::secret {

// How many windows of process `pid` on $DISPLAY were asked to close; 0 when none or no display.
int close_windows_of_process(pid_t pid);

}  // namespace molvex_platform::secret
