#pragma once
// Files dropped on a window's web view reach the shell's dropped-files hook with their local paths,
// which WebKit itself no longer hands to pages.
#include "platform/webview/impl/gtk_shell_impl.hpp"

namespace molvex_platform::webview {

// Connects the view's drag signals ahead of WebKit's own, which go on handling the drop. Main thread.
void watch_file_drops(WindowRec* rec);

}  // namespace molvex_platform::webview
