// The application menu as a GtkMenuBar in the main window (Linux has no global menu bar). Plain and
// check items report their id; the platform's standard items act on this window and its web view,
// and Hide, Hide Others and Show All on the program's own windows (X11 has no application hiding).
#include <fmt/format.h>

#include "platform/webview/impl/gtk_shell_impl.hpp"

namespace molvex_platform::webview {
namespace {

// Callback data for one menu item. The activate handler's closure owns it, and the closure's
// destroy notifier frees it when the item goes. rec ties a standard item to the window whose menu
// bar holds it.
struct ItemData {
  GtkShellImpl* shell;
  WindowRec* rec;
  std::string id;
  bool standard;
};

// Maps a standard item's id to its action. Editing commands go to this window's web view, window
// commands go to its GtkWindow, and an id that matches nothing does nothing.
void run_standard(ItemData* d) {
  GtkWindow* window = GTK_WINDOW(d->rec->window);
  WebKitWebView* view = d->rec->view;
  const std::string& id = d->id;
  if (id == "undo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
  else if (id == "redo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
  else if (id == "cut") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
  else if (id == "copy") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
  else if (id == "paste") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
  else if (id == "select-all") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (id == "minimize") gtk_window_iconify(window);
  else if (id == "close-window") gtk_window_close(window);
  else if (id == "hide") d->shell->menu_hide(d->rec);
  else if (id == "hide-others") d->shell->menu_hide_others(d->rec);
  else if (id == "show-all") d->shell->menu_show_all(d->rec);
  else if (id == "about") {
    // The About dialog is not modal. It uses the window's current title as the program name and
    // destroys itself on any response, including a close.
    GtkWidget* about = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), gtk_window_get_title(window));
    // The package's own description, as a platform About shows it; the logo is the default icon.
    if (!d->shell->config().description.empty())
      gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), d->shell->config().description.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(about), window);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(about);
  }
}

void on_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  // Standard items never reach the menu hook. Other items report their id, or do nothing when no
  // hook is set.
  if (d->standard) return run_standard(d);
  if (const auto& hook = d->shell->hooks().menu) hook(d->id);
}

}  // namespace

GtkWidget* GtkShellImpl::build_menu_bar(GtkAccelGroup* accel, WindowRec* rec) {
  GtkWidget* bar = gtk_menu_bar_new();
  // Each submenu spec becomes one top-level item with its own GtkMenu, and every such menu shares
  // the window's accel group.
  for (const SubmenuSpec& sub : menu_) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const MenuItemSpec& item : sub.items) {
      GtkWidget* w = nullptr;
      switch (item.kind) {
        case MenuItemSpec::Kind::separator: w = gtk_separator_menu_item_new(); break;
        case MenuItemSpec::Kind::check:
          w = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
          break;
        // Plain and standard kinds both become ordinary items. They differ only in the standard
        // flag stored in ItemData.
        default: w = gtk_menu_item_new_with_label(item.text.c_str()); break;
      }
      if (item.kind != MenuItemSpec::Kind::separator) {
        // Each menu bar that is built gets its own ItemData copies, so the one menu_ spec can back
        // the menu bars of several windows.
        auto* data = new ItemData{this, rec, item.id, item.kind == MenuItemSpec::Kind::standard};
        g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), data,
                              +[](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
        gtk_widget_set_sensitive(w, item.enabled);
        if (!item.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
          // If gtk_accelerator_parse cannot read the accelerator string, key stays 0 and the item
          // simply has no shortcut; no error is raised.
          if (key != 0) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace molvex_platform::webview
