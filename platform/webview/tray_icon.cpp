/*
 * Builds the tray icon and its menu behind the TrayIcon interface. The constructor first fills one
 * GTK menu from the item specs, then asks the session bus whether a StatusNotifierWatcher exists.
 * If one does, it creates an Ayatana indicator that takes the menu and reads its icon from a PNG
 * written to the shell's icon folder; otherwise it creates a deprecated GtkStatusIcon that pops up
 * the same menu itself. Menu clicks reach on_menu with the item's id, and set_item changes an item
 * by id while updating_ stops those changes from being reported as clicks. make_tray_icon runs the
 * construction through call_on_main.
 */
#include "platform/webview/tray_icon.hpp"

#include <map>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/webview/impl/app_icon.hpp"
#include "platform/webview/impl/gtk_shell_impl.hpp"
#include "platform/webview/impl/main_thread.hpp"

namespace molvex_platform::webview {
namespace {

// The tray shows the program's icon at this size; the theme's generic computer when there is none.
constexpr int kTrayIconSize = 32;
constexpr const char* kTrayIconName = "molvex-tray";
constexpr const char* kTrayFallbackIcon = "computer";

// Any failure (no session bus, a call error, or no reply within 1000 ms) counts as no watcher,
// which selects the status icon.
bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  bool owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

class GtkTray final : public TrayIcon {
 public:
  GtkTray(std::vector<MenuItemSpec> items, std::string tooltip, std::function<void(const std::string&)> on_menu,
          std::function<void()> on_activate)
      : on_menu_(std::move(on_menu)), on_activate_(std::move(on_activate)) {
    menu_ = gtk_menu_new();
    // Sinks the floating reference so the tray owns the menu; the destructor destroys the menu and
    // drops this reference.
    g_object_ref_sink(menu_);
    for (const MenuItemSpec& item : items) add(item);
    gtk_widget_show_all(menu_);
    GdkPixbuf* icon = app_icon_of_size(kTrayIconSize);
    if (watcher_present()) {
      // The tray host is another process: it reads the icon from a file in a theme folder of ours.
      GtkShellImpl* shell = gtk_shell_instance();
      // own is true only when there is an icon and a shell and the PNG was written; otherwise the
      // indicator names the theme's fallback icon and sets no theme path.
      const bool own = icon && shell && write_app_icon_png(shell->icon_dir(), kTrayIconName, kTrayIconSize);
      indicator_ = app_indicator_new("molvex", own ? kTrayIconName : kTrayFallbackIcon,
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (own) app_indicator_set_icon_theme_path(indicator_, shell->icon_dir().c_str());
      icon_ = own ? "app" : kTrayFallbackIcon;
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      app_indicator_set_title(indicator_, tooltip.c_str());
      // Secondary activation of the indicator runs the item with id tray-show, when the menu has
      // one.
      if (auto it = widgets_.find("tray-show"); it != widgets_.end()) app_indicator_set_secondary_activate_target(indicator_, it->second);
    } else {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      status_ = icon ? gtk_status_icon_new_from_pixbuf(icon) : gtk_status_icon_new_from_icon_name(kTrayFallbackIcon);
      icon_ = icon ? "app" : kTrayFallbackIcon;
      gtk_status_icon_set_tooltip_text(status_, tooltip.c_str());
      gtk_status_icon_set_visible(status_, TRUE);
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_signal_connect(status_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                         static_cast<GtkTray*>(self)->on_activate_();
                       }), this);
      g_signal_connect(status_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                         gtk_menu_popup_at_pointer(GTK_MENU(static_cast<GtkTray*>(self)->menu_), nullptr);
                       }), this);
    }
  }
  ~GtkTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (status_) g_object_unref(status_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  // An id not in widgets_ is ignored, so separators cannot be changed. Setting a check item's
  // state emits activate, which the handler skips while updating_ is true.
  void set_item(const MenuItemSpec& item) override {
    auto it = widgets_.find(item.id);
    if (it == widgets_.end()) return;
    updating_ = true;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), item.text.c_str());
    gtk_widget_set_sensitive(it->second, item.enabled);
    if (GTK_IS_CHECK_MENU_ITEM(it->second)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), item.checked);
    updating_ = false;
  }
  void set_tooltip(const std::string& text) override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_) gtk_status_icon_set_tooltip_text(status_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (indicator_) app_indicator_set_title(indicator_, text.c_str());
  }
  void set_title(const std::string& text) override {
    // The second text is the guide the indicator host uses to size the label.
    if (indicator_) app_indicator_set_label(indicator_, text.c_str(), "远控中");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_) gtk_status_icon_set_title(status_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  std::string backend() const override { return indicator_ ? "appindicator" : "status-icon"; }
  std::string icon() const override { return icon_; }
  // An indicator counts as shown because a watcher existed at construction; a status icon counts
  // only once a tray has embedded it.
  bool shown() const override {
    if (indicator_) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return status_ && gtk_status_icon_is_embedded(status_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

 private:
  // Standard items fall to the plain branch and get an ordinary item. A repeated id replaces the
  // earlier widget in widgets_, so set_item reaches only the last one, while both still report
  // that id when clicked.
  void add(const MenuItemSpec& item) {
    GtkWidget* w = nullptr;
    if (item.kind == MenuItemSpec::Kind::separator) {
      w = gtk_separator_menu_item_new();
    } else if (item.kind == MenuItemSpec::Kind::check) {
      w = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
    }
    if (item.kind != MenuItemSpec::Kind::separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      widgets_[item.id] = w;
      // The id is copied onto the widget and freed with it, so the click handler finds it without
      // the map.
      g_object_set_data_full(G_OBJECT(w), "molvex-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* tray = static_cast<GtkTray*>(self);
                         if (tray->updating_) return;  // a check mark set from the model, not a click
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "molvex-id"));
                         if (id && tray->on_menu_) tray->on_menu_(id);
                       }), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  }

  std::function<void(const std::string&)> on_menu_;
  std::function<void()> on_activate_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_ = nullptr;
  // Not owned: the menu owns these widgets, and destroying it invalidates the pointers.
  std::map<std::string, GtkWidget*> widgets_;
  std::string icon_;
  bool updating_ = false;
};

}  // namespace

// An empty result or a null pointer from call_on_main becomes the error text.
std::variant<std::shared_ptr<TrayIcon>, std::string> make_tray_icon(std::vector<MenuItemSpec> items, std::string tooltip,
                                                                    std::function<void(const std::string& id)> on_menu,
                                                                    std::function<void()> on_activate) {
  auto made = call_on_main<std::shared_ptr<TrayIcon>>([&]() -> std::shared_ptr<TrayIcon> {
    return std::make_shared<GtkTray>(std::move(items), std::move(tooltip), std::move(on_menu), std::move(on_activate));
  });
  if (!made || !*made) return std::string("托盘不可用");
  return *made;
}

}  // namespace molvex_platform::webview
