#include "platform/webview/impl/file_drop.hpp"

#include <glib.h>

#include "core/base/log.hpp"

namespace molvex_platform::webview {
namespace {

constexpr std::string_view kFileDropLog = "molvex::ui";

// WebKit asks for the drag's URI list at the first motion over the view, long before the drop: the
// local files of that drag are kept until it ends in a drop on this view (or another drag begins).
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* rec = static_cast<WindowRec*>(user);
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  rec->drag.reset(GDK_DRAG_CONTEXT(g_object_ref(context)), g_object_unref);
  rec->dragged.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri && rec->dragged.size() < kMaxDroppedFiles; ++uri) {
    if (gchar* name = g_filename_from_uri(*uri, nullptr, nullptr)) {  // local files only
      rec->dragged.emplace_back(name);
      g_free(name);
    }
  }
  g_strfreev(uris);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  auto* rec = static_cast<WindowRec*>(user);
  if (rec->drag.get() == context && !rec->dragged.empty()) {
    molvex_core::log::info(kFileDropLog, "[main] 窗口 {} 拖入 {} 个文件", rec->label, rec->dragged.size());
    if (const auto& hook = rec->shell->hooks().files_dropped) hook(rec->label, rec->dragged);
  }
  rec->drag.reset();
  rec->dragged.clear();
  return FALSE;  // WebKit's handler performs the drop
}

}  // namespace

void watch_file_drops(WindowRec* rec) {
  g_signal_connect(rec->view, "drag-data-received", G_CALLBACK(on_drag_data_received), rec);
  g_signal_connect(rec->view, "drag-drop", G_CALLBACK(on_drag_drop), rec);
}

}  // namespace molvex_platform::webview
