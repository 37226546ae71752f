// What the shell does to its windows beyond pages: the program's icon on each and on the tray, the
// menu's Hide Others and Show All over our own windows, which windows share a web process, and
// pages loaded again after their web process crashed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include <gdk/gdkx.h>
#include <X11/Xatom.h>

#include "app/app_setup.hpp"
#include "platform/webview/impl/app_icon.hpp"
#include "platform/webview/tray_icon.hpp"
#include "platform/webview/viewer_surface.hpp"
#include "tests/platform/webview/shell_fixture.hpp"

namespace molvex_test {
namespace {

webview::WindowSpec window_spec(const std::string& label, bool visible = true) {
  webview::WindowSpec s;
  s.label = label;
  s.page = "t/blank.html";
  s.kind_name = "app";
  s.width = 320;
  s.height = 200;
  s.visible = visible;
  return s;
}

// The sizes in the window's _NET_WM_ICON property, as a window manager reads them.
std::vector<int> icon_sizes_of(GtkWindow* window) {
  std::vector<int> sizes;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return sizes;
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, GDK_WINDOW_XID(gdk), XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1L << 24, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) != Success || !data) {
    return sizes;
  }
  const auto* longs = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
  for (unsigned long i = 0; i + 2 <= count;) {
    const unsigned long w = longs[i], h = longs[i + 1];
    if (w != h || w == 0) break;
    sizes.push_back(int(w));
    i += 2 + w * h;
  }
  XFree(data);
  return sizes;
}

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { f.page("/t/blank.html", "<!doctype html><meta charset=\"utf-8\"><body>窗口</body>"); }
  bool visible(const std::string& label) {
    GtkWindow* w = webview::viewer_window(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w));
  }
  void choose(const std::string& text) {
    GtkWidget* item = find_menu_item(GTK_WIDGET(webview::viewer_window("main")), text);
    ASSERT_NE(item, nullptr) << text;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    f.pump_for(std::chrono::milliseconds(50));
  }
  ShellFixture f;
};

TEST_F(ShellWindowTest, EveryWindowCarriesTheProgramIconAtSixSizes) {
  ASSERT_EQ(f.shell().create_window(window_spec("main")), std::nullopt);
  ASSERT_EQ(f.shell().create_window(window_spec("viewer-1")), std::nullopt);
  const std::vector<int> want = {16, 32, 48, 64, 128, 256};
  for (const std::string label : {"main", "viewer-1"}) {
    std::vector<int> sizes;
    f.pump_until([&] {
      GtkWindow* w = webview::viewer_window(label);
      sizes = w ? icon_sizes_of(w) : std::vector<int>{};
      return sizes.size() == want.size();
    });
    EXPECT_EQ(sizes, want) << label;
  }
  // The tray shows the same drawing, not a theme icon.
  auto tray = webview::make_tray_icon({{webview::MenuItemSpec::Kind::plain, "tray-show", "显示主窗口"}}, "提示",
                                      [](const std::string&) {}, [] {});
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<webview::TrayIcon>>(tray));
  EXPECT_EQ(std::get<std::shared_ptr<webview::TrayIcon>>(tray)->icon(), "app");
  // A tray host in another process reads it from a file of ours.
  const auto dir = std::filesystem::temp_directory_path() / ("molvex-icon-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(webview::write_app_icon_png(dir, "molvex-tray", 32));
  GdkPixbuf* written = gdk_pixbuf_new_from_file((dir / "molvex-tray.png").c_str(), nullptr);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(written), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(written));
  g_object_unref(written);
  EXPECT_FALSE(std::filesystem::exists(dir / "molvex-tray.png.part"));
  EXPECT_FALSE(webview::write_app_icon_png(dir, "molvex-tray", 20)) << "no icon of that size";
  std::filesystem::remove_all(dir);
}

TEST_F(ShellWindowTest, HideOthersAndShowAllActOnOurOwnWindows) {
  f.shell().set_app_menu(molvex_app::app_menu());
  auto main = window_spec("main");
  main.menu_bar = true;
  auto bar = window_spec("overlay");
  bar.skip_taskbar = true;  // a notice its owner shows and hides
  ASSERT_EQ(f.shell().create_window(main), std::nullopt);
  ASSERT_EQ(f.shell().create_window(window_spec("viewer-1")), std::nullopt);
  ASSERT_EQ(f.shell().create_window(window_spec("viewer-2", false)), std::nullopt);
  ASSERT_EQ(f.shell().create_window(bar), std::nullopt);
  f.pump_for(std::chrono::milliseconds(100));

  choose("隐藏其他");
  EXPECT_TRUE(visible("main"));
  EXPECT_FALSE(visible("viewer-1"));
  EXPECT_FALSE(visible("viewer-2"));
  EXPECT_TRUE(visible("overlay"));

  choose("全部显示");
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(visible("viewer-1"));
  EXPECT_FALSE(visible("viewer-2")) << "hidden by the program, not by the menu";
  EXPECT_TRUE(visible("overlay"));

  // A window the program hides after the menu did stays hidden.
  choose("隐藏其他");
  f.shell().window_op("viewer-1", webview::WindowOp::hide);
  choose("全部显示");
  EXPECT_FALSE(visible("viewer-1"));
}

// The web processes this process started (directly or through a sandbox launcher), by process id.
std::set<int> web_processes() {
  std::map<int, std::pair<int, std::string>> all;  // pid -> parent, name
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    all[std::stoi(name)] = {std::atoi(line.c_str() + close + 4), line.substr(open + 1, close - open - 1)};
  }
  std::set<int> found;
  for (const auto& [pid, info] : all) {
    int up = info.first;
    for (int hops = 0; hops < 8 && up > 1 && up != ::getpid(); ++hops) up = all.count(up) ? all[up].first : 0;
    if (up == ::getpid() && info.second.rfind("WebKitWebProces", 0) == 0) found.insert(pid);
  }
  return found;
}

TEST_F(ShellWindowTest, WindowsWithoutAPictureShareOneWebProcessAndAViewerWindowHasItsOwn) {
  f.script_page("/t/up.html", "window.__molvexShell.invoke('t_report', {key: 'up', value: 1});");
  const std::set<int> before = web_processes();
  auto viewer = window_spec("viewer-1");
  viewer.page = "t/up.html";
  viewer.gl_area = true;
  for (webview::WindowSpec spec : {window_spec("main"), window_spec("overlay"), viewer}) {
    spec.page = "t/up.html";
    ASSERT_EQ(f.shell().create_window(spec), std::nullopt) << spec.label;
  }
  for (const std::string label : {"main", "overlay", "viewer-1"}) ASSERT_TRUE(f.wait_report(label, "up")) << label;
  std::set<int> started;
  for (int pid : web_processes()) {
    if (!before.count(pid)) started.insert(pid);
  }
  EXPECT_EQ(started.size(), 2u) << "one for the main window and the overlay bar, one for the viewer window";
}

// The web process the main window and the overlay bar share dying (killed here, as by the kernel for
// its memory) must not leave them blank.
TEST_F(ShellWindowTest, PagesOfAWebProcessThatCrashedLoadAgain) {
  f.script_page("/t/up.html", "window.__molvexShell.invoke('t_report', {key: 'up', value: 1});");
  const std::set<int> before = web_processes();
  for (webview::WindowSpec spec : {window_spec("main"), window_spec("overlay")}) {
    spec.page = "t/up.html";
    ASSERT_EQ(f.shell().create_window(spec), std::nullopt) << spec.label;
  }
  for (const std::string label : {"main", "overlay"}) ASSERT_TRUE(f.wait_report(label, "up")) << label;
  std::set<int> started;
  for (int pid : web_processes()) {
    if (!before.count(pid)) started.insert(pid);
  }
  // Every web process started since: on a loaded machine WebKit may have started another (for the
  // next page) by now, and the one to kill is not told apart from it. The sharing has a test above.
  ASSERT_FALSE(started.empty());
  for (int pid : started) ASSERT_TRUE(::kill(pid, SIGKILL) == 0 || errno == ESRCH) << "web process " << pid;
  auto loads = [&](const std::string& label) {
    const auto all = f.reports(label);
    return std::count_if(all.begin(), all.end(), [](const Json& r) { return r["key"] == "up"; });
  };
  EXPECT_TRUE(f.pump_until([&] { return loads("main") >= 2 && loads("overlay") >= 2; }))
      << "main loaded " << loads("main") << " times, overlay " << loads("overlay");
}

}  // namespace
}  // namespace molvex_test
