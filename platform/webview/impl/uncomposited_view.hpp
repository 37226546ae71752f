#pragma once
// A transparent web view over the native picture when WebKit cannot composite (GTK has no GL, as on
// an X display without GLX).
#include <webkit2/webkit2.h>

namespace molvex_platform::webview {

// Whether GTK can make a GL context, the test WebKit itself makes before it composites. Asked once;
// main thread only.
bool gtk_has_gl();

// Makes the view's transparent parts show what lies under it, for a view that WebKit draws without
// compositing. Call before the view is shown; the background colour is the view's own from then on.
void show_through_uncomposited(WebKitWebView* view);

}  // namespace molvex_platform::webview
