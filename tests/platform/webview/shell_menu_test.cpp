// The application menu of the main window under a window manager: Hide never leaves the user without
// a window, and keys reach the page before the menu's accelerators.
#include <gtest/gtest.h>

#include "app/app_setup.hpp"
#include "platform/webview/viewer_surface.hpp"
#include "tests/platform/webview/shell_fixture.hpp"

namespace molvex_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHide = "隐藏Molvex远程 Corvin";

class ShellMenuTest : public ::testing::Test {
 protected:
  // The main window with the application menu, showing `page`.
  void open_main(const std::string& page) {
    f.shell().set_app_menu(molvex_app::app_menu());
    webview::WindowSpec spec;
    spec.label = "main";
    spec.page = page;
    spec.kind_name = "app";
    spec.width = 480;
    spec.height = 320;
    spec.menu_bar = true;
    ASSERT_EQ(f.shell().create_window(spec), std::nullopt);
    ASSERT_TRUE(f.pump_until([&] { return mapped(); })) << "the window manager never showed the window";
  }
  GtkWidget* window() { return GTK_WIDGET(webview::viewer_window("main")); }
  bool visible() { return window() && gtk_widget_get_visible(window()); }
  bool mapped() { return window() && gtk_widget_get_mapped(window()); }
  bool iconified() {
    GdkWindow* gdk = window() ? gtk_widget_get_window(window()) : nullptr;
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  void choose(const std::string& text) {
    GtkWidget* item = find_menu_item(window(), text);
    ASSERT_NE(item, nullptr) << text;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }
  // A press and release of `keyval` as GDK delivers them to the window.
  void key(guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    GdkDisplay* display = gtk_widget_get_display(window());
    GdkKeymapKey* entries = nullptr;
    gint n = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries, &n) && n > 0);
    const guint16 keycode = static_cast<guint16>(entries[0].keycode);
    g_free(entries);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window())));
      event->key.send_event = TRUE;
      event->key.time = ++time_;  // each key its own moment, as from the server
      event->key.state = modifiers;
      event->key.keyval = keyval;
      event->key.hardware_keycode = keycode;
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }
  // The keys the page saw, as it reported them.
  std::vector<std::string> page_keys() {
    std::vector<std::string> out;
    for (const Json& r : f.reports("main")) {
      if (r["key"] == "key") out.push_back(r["value"].get<std::string>());
    }
    return out;
  }
  ShellFixture f;
  guint32 time_ = 1000;
};

TEST_F(ShellMenuTest, HideMinimisesWhenNothingCouldBringTheWindowBack) {
  f.page("/t/blank.html", "<!doctype html><meta charset=\"utf-8\"><body>窗口</body>");
  open_main("t/blank.html");
  f.can_hide = false;
  choose(kHide);
  EXPECT_TRUE(f.pump_until([&] { return iconified(); }, 20s));
  EXPECT_TRUE(visible()) << "still there, on the taskbar";

  f.shell().window_op("main", webview::WindowOp::unminimize);
  ASSERT_TRUE(f.pump_until([&] { return !iconified() && mapped(); }, 20s));
  f.can_hide = true;  // a tray icon shows
  choose(kHide);
  EXPECT_TRUE(f.pump_until([&] { return !visible(); }, 5s));
}

// Ctrl+H kept by the page for its text field hides nothing; once the field has lost the focus the
// page leaves the key alone and it reaches 隐藏 (here without a tray icon: the window minimises).
// Each key reaches the page once.
TEST_F(ShellMenuTest, KeysReachThePageBeforeTheMenu) {
  f.script_page("/t/keys.html", R"JS(
    addEventListener('DOMContentLoaded', () => {
      const field = document.createElement('input');
      document.body.append(field);
      field.focus();
      document.addEventListener('keydown', (e) => {
        if (e.key === 'Control') return;
        const inField = document.activeElement === field;
        if (e.ctrlKey && e.key === 'h' && inField) e.preventDefault();
        window.__molvexShell.invoke('t_report', {key: 'key', value: (e.ctrlKey ? 'ctrl+' : '') + e.key + (inField ? ' in field' : '')});
        if (e.key === 'b') field.blur();
      });
      window.__molvexShell.invoke('t_report', {key: 'up', value: 1});
    });)JS");
  open_main("t/keys.html");
  ASSERT_TRUE(f.wait_report("main", "up"));
  f.can_hide = false;

  key(GDK_KEY_h, GDK_CONTROL_MASK);
  ASSERT_TRUE(f.pump_until([&] { return page_keys().size() == 1; }, 20s));
  key(GDK_KEY_b);
  ASSERT_TRUE(f.pump_until([&] { return page_keys().size() == 2; }, 20s));
  EXPECT_FALSE(iconified());
  EXPECT_TRUE(visible());

  key(GDK_KEY_h, GDK_CONTROL_MASK);
  EXPECT_TRUE(f.pump_until([&] { return iconified(); }, 20s)) << "the key the page left alone reached 隐藏";
  f.pump_for(200ms);
  EXPECT_EQ(page_keys(), (std::vector<std::string>{"ctrl+h in field", "b in field", "ctrl+h"}));
}

}  // namespace
}  // namespace molvex_test
