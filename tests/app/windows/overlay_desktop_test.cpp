// The overlay bar as a person sees it: the real page in a real GTK window under Xvfb with openbox,
// driven through OverlayMgr with its real window operations, clock and file. The pointer is moved
// and clicked with xdotool; screenshots go to MOLVEX_SHOT_DIR when it is set.
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/embedded_assets.hpp"
#include "app/app_setup.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "app/windows/overlay_saved.hpp"
#include "app/windows/overlay_setup.hpp"
#include "core/base/clock.hpp"
#include "core/core.hpp"
#include "core/sessions.hpp"
#include "platform/webview/bar_window.hpp"
#include "platform/webview/viewer_surface.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/platform/webview/shell_fixture.hpp"

namespace molvex_test {
namespace {

using molvex_app::Json;
using molvex_app::OverlayMgr;

void shot(const std::string& name) {
  const char* dir = std::getenv("MOLVEX_SHOT_DIR");
  if (!dir) return;
  const std::string cmd = "import -window root " + std::string(dir) + "/" + name + ".png";
  (void)!std::system(cmd.c_str());
}

void xdotool(const std::string& args) {
  const std::string cmd = "xdotool " + args + " >/dev/null 2>&1";
  (void)!std::system(cmd.c_str());
}

Json entry(const std::string& id, const std::string& peer) {
  return Json{{"connId", id}, {"peerId", peer}, {"peerName", "书房的电脑"}, {"peerPlatform", "linux"},
              {"startedAt", 1765600000000}};
}

class OverlayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("molvex-overlay-desktop-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    molvex_core::CoreOptions options;
    options.data_dir = dir_;
    options.version = "0.2.3 Corvin";
    app = f.app();
    app->data_dir = dir_;
    app->core = molvex_core::core_start(app->executor, std::move(options));
    app->states.manage(std::make_shared<molvex_app::TrayModel>());  // a tray model: the bar may hide
    for (const char* name : {"overlay_get_sessions", "overlay_disconnect", "overlay_hide", "overlay_context_menu",
                             "overlay_width", "log_page"}) {
      if (const auto* spec = molvex_app::program_commands().find(name)) f.table().add(*spec);
    }
    auto a = app;
    f.shell().set_hooks(webview::ShellHooks{
        [this](std::string_view path) -> std::optional<webview::AssetView> {
          if (path == "/t/below.html" || path == "/t/below.html.js") {
            const std::string& text = path.ends_with(".js") ? below_js_ : below_html_;
            return webview::AssetView{molvex_app::asset_mime(path), {reinterpret_cast<const unsigned char*>(text.data()), text.size()}};
          }
          return molvex_app::find_asset(path);
        },
        [this](webview::IpcRequest request, webview::IpcResponder respond) {
          const std::string name = request.command;
          if (!molvex_app::invoke_dispatch(f.table(), app, std::move(request), respond)) {
            respond(molvex_app::ipc_error(404, "未知命令：" + name));
          }
        },
        [a](const std::string& label, const webview::WindowEvent& event) { return molvex_app::on_window_event(a, label, event); },
        [a](const std::string& label, bool started) {
          if (label == "overlay") molvex_app::overlay_on_page_load(a, started);
        },
        [a](const std::string& id) { molvex_app::on_menu_event(a, id); }});
    molvex_app::set_menu_extensions({{}, molvex_app::overlay_tray_show, molvex_app::overlay_menu_hide});
    molvex_app::install_overlay(app);
    mgr = molvex_app::app_state<OverlayMgr>(app);
  }
  void TearDown() override {
    sessions({});
    f.pump_until([] { return !webview::window_alive("overlay"); });
    f.pump_for(std::chrono::milliseconds(300));  // the watcher's last round
    std::filesystem::remove_all(dir_);
  }

  // The core's active host sessions become `list`; then the UI sink's HostSessions, which runs on a
  // worker and waits for the main loop, which this thread pumps.
  void sessions(std::vector<Json> list) {
    {
      molvex_core::CoreLock lock(app->core);
      lock->incoming.clear();
      for (const Json& e : list) {
        molvex_core::IncomingSession s;
        s.conn_id = e["connId"];
        s.peer_id = e["peerId"];
        s.peer_name = e["peerName"];
        s.peer_platform = "linux";
        s.state = molvex_core::IncomingState::active;
        s.media_connected = true;
        s.started_at = molvex_core::now_unix_ms() - 75'000;
        lock->incoming.push_back(std::move(s));
      }
      list = molvex_core::host_sessions_collect(lock->incoming);
    }
    auto done = std::async(std::launch::async, [this, list] { molvex_app::overlay_on_host_sessions(mgr, list); });
    ASSERT_TRUE(f.pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  }
  webview::BarProbe probe() { return webview::probe_bar("overlay"); }
  bool shown_at(double w, double h) {
    const auto p = probe();
    return p.visible && p.outer && (*p.outer)[2] == w && (*p.outer)[3] == h;
  }
  // The full bar: 520 points before the page measured itself, its measured width after.
  bool expanded() {
    const auto p = probe();
    return p.visible && p.outer && (*p.outer)[3] == 42 && (*p.outer)[2] >= 240 && (*p.outer)[2] <= 760;
  }
  std::string describe() {
    const auto p = probe();
    std::ostringstream o;
    o << "visible=" << p.visible;
    if (p.outer) o << " outer=" << (*p.outer)[0] << "," << (*p.outer)[1] << " " << (*p.outer)[2] << "x" << (*p.outer)[3];
    std::lock_guard l(mgr->mutex);
    if (mgr->state) {
      o << " ready=" << mgr->state->ready << " mode=" << int(mgr->state->mode) << " cx=" << mgr->state->cx
        << " y=" << mgr->state->y << " side=" << int(mgr->state->side);
      if (mgr->state->last_rect) o << " last=" << mgr->state->last_rect->x << "," << mgr->state->last_rect->y << " "
                                   << mgr->state->last_rect->width << "x" << mgr->state->last_rect->height;
    } else {
      o << " no state";
    }
    return o.str();
  }
  molvex_app::OverlayState state() {
    std::lock_guard l(mgr->mutex);
    return *mgr->state;
  }

  ShellFixture f;
  molvex_app::AppHandle app;
  std::shared_ptr<OverlayMgr> mgr;
  std::filesystem::path dir_;
  std::string below_html_ =
      "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"below.html.js\"></script></head><body>below</body></html>";
  std::string below_js_ =
      "window.addEventListener('load', () => document.addEventListener('mousedown', (e) => "
      "window.__molvexShell.invoke('t_report', {key: 'click', value: [e.screenX, e.screenY]})));";
};

TEST_F(OverlayDesktop, ShowsExpandedCollapsesLetsClicksThroughExpandsUnderThePointerAndRemembersItsPlace) {
  // A window below the bar's default place, to receive the clicks that go through the label.
  webview::WindowSpec below;
  below.label = "below";
  below.page = "t/below.html";
  below.title = "below";
  below.kind_name = "app";
  below.width = 1920;
  below.height = 200;
  below.position = std::make_pair(0, 0);
  below.decorations = false;
  ASSERT_FALSE(f.shell().create_window(below));
  f.pump_for(std::chrono::milliseconds(500));

  sessions({entry("c1", "123456789")});
  ASSERT_TRUE(webview::window_alive("overlay"));
  GtkWindow* window = webview::viewer_window("overlay");
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Molvex远程 Corvin");

  // Shown expanded once its page has loaded, its right end 48 points right of the anchor at
  // 1920 - 160 - 48.
  ASSERT_TRUE(f.pump_until([&] { return expanded(); }, std::chrono::seconds(30))) << describe();
  EXPECT_TRUE(gtk_window_get_skip_pager_hint(window));
  EXPECT_EQ(std::string(gtk_window_get_role(window)), "molvex-overlay");
  EXPECT_TRUE(f.pump_until([&] {
    const auto q = probe();
    return q.outer && (*q.outer)[0] + (*q.outer)[2] == 1760 && (*q.outer)[1] == 4;
  }, std::chrono::seconds(5))) << describe();
  f.pump_for(std::chrono::milliseconds(300));
  shot("overlay-expanded");

  // Three seconds later: the mini label, 96 x 22, its right edge 160 points from the right.
  xdotool("mousemove 900 600");
  ASSERT_TRUE(f.pump_until([&] { return shown_at(96, 22); }, std::chrono::seconds(10))) << describe();
  auto p = probe();
  EXPECT_EQ((*p.outer)[0], 1664) << describe();
  f.pump_for(std::chrono::milliseconds(300));
  shot("overlay-mini");

  // A click on the label reaches the window below it.
  const std::size_t clicks = f.reports("below").size();
  xdotool("mousemove 1700 10 click 1");
  ASSERT_TRUE(f.pump_until([&] { return f.reports("below").size() > clicks; }, std::chrono::seconds(5)))
      << "the click did not go through the label";

  // Resting on the label expands it after 600 ms; leaving it collapses it after a second.
  ASSERT_TRUE(f.pump_until([&] { return expanded(); }, std::chrono::seconds(5))) << describe();
  EXPECT_EQ(state().mode, molvex_app::OverlayMode::hover_expanded);
  f.pump_for(std::chrono::milliseconds(300));
  shot("overlay-hover");
  xdotool("mousemove 900 600");
  ASSERT_TRUE(f.pump_until([&] { return shown_at(96, 22); }, std::chrono::seconds(5))) << describe();

  // Nothing was dragged so far: the window manager's moves while it mapped the bar and our own
  // layouts saved no place.
  const auto pos_path = molvex_app::overlay_pos_path(dir_);
  if (const auto early = molvex_app::overlay_saved_read(pos_path)) {
    ADD_FAILURE() << "a place was saved before the drag: cx=" << early->cx << " y=" << early->y
                  << " side=" << static_cast<int>(early->side);
  }

  // Dragged near the left edge: side left, written to overlay-pos.json once still for 500 ms.
  gtk_window_move(window, 20, 300);
  std::optional<molvex_app::SavedPosition> saved;
  ASSERT_TRUE(f.pump_until([&] {
    saved = molvex_app::overlay_saved_read(pos_path);
    return saved && saved->y == 300;
  }, std::chrono::seconds(5))) << describe();
  EXPECT_EQ(saved->side, molvex_app::OverlaySide::left);
  EXPECT_EQ(saved->y, 300);
  EXPECT_EQ(saved->display, (std::array<double, 4>{0, 0, 1920, 1080}));

  // The next bar starts there: pinned to the left edge.
  sessions({});
  ASSERT_TRUE(f.pump_until([] { return !webview::window_alive("overlay"); }));
  sessions({entry("c2", "987654321")});
  ASSERT_TRUE(f.pump_until([&] { return expanded(); }, std::chrono::seconds(30))) << describe();
  // The window manager maps it first and then takes our position: wait for it to settle.
  EXPECT_TRUE(f.pump_until([&] {
    const auto q = probe();
    return q.outer && (*q.outer)[0] == 0 && (*q.outer)[1] == 300;
  }, std::chrono::seconds(5))) << describe();
  f.pump_for(std::chrono::milliseconds(300));
  shot("overlay-restored-left");
}

TEST_F(OverlayDesktop, HideFromTheMenuAndShowAgainFromTheTray) {
  sessions({entry("c1", "123456789"), entry("c2", "987654321")});
  ASSERT_TRUE(f.pump_until([&] { return expanded(); }, std::chrono::seconds(30))) << describe();

  const Json c1 = "c1";
  molvex_app::overlay_context_menu(mgr, &c1);
  GtkWidget* menu = nullptr;
  ASSERT_TRUE(f.pump_until([&] {
    GList* menus = gtk_menu_get_for_attach_widget(GTK_WIDGET(webview::viewer_window("overlay")));
    menu = menus ? GTK_WIDGET(menus->data) : nullptr;
    return menu && gtk_widget_get_visible(menu);
  }));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::string> labels;
  for (GList* l = items; l; l = l->next) labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
  EXPECT_EQ(labels, (std::vector<std::string>{"隐藏提示条（本次远控期间）", "断开此远程控制", "全部断开"}));
  f.pump_for(std::chrono::milliseconds(300));
  shot("overlay-menu");
  // Choosing "hide" goes through the menu handler: the bar hides and the tray offers it again.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(items->data), TRUE);
  g_list_free(items);
  ASSERT_TRUE(f.pump_until([&] { return !probe().visible; }));
  auto tray = molvex_app::app_state<molvex_app::TrayModel>(app);
  EXPECT_TRUE(tray->item("tray-overlay").enabled);
  EXPECT_EQ(tray->title(), "远控中");

  molvex_app::on_menu_event(app, "tray-overlay");
  ASSERT_TRUE(f.pump_until([&] { return expanded(); }));
  EXPECT_FALSE(tray->item("tray-overlay").enabled);
}

TEST_F(OverlayDesktop, AMenuForABarThatIsGoneIsLogged) {
  // No host session, so no bar window: the menu cannot be built, and says so.
  molvex_test::LogCapture log;
  using Kind = webview::MenuItemSpec::Kind;
  mgr->deps().window.popup_menu({webview::MenuItemSpec{Kind::plain, "ovm:hide", "隐藏提示条（本次远控期间）"}});
  EXPECT_TRUE(f.pump_until([&] { return log.text().find("[overlay] 建右键菜单失败 窗口不存在") != std::string::npos; }))
      << log.text();
}

}  // namespace
}  // namespace molvex_test
