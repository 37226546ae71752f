// The UI sink, window events and dialogs against a real core (no signalling link: byes are held)
// and real GTK windows under Xvfb with openbox.
#include <cstdlib>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_setup.hpp"
#include "app/host_manager.hpp"
#include "app/tray.hpp"
#include "app/ui_sink.hpp"
#include "app/window_events.hpp"
#include "core/sessions.hpp"
#include "platform/webview/viewer_surface.hpp"
#include "tests/platform/webview/shell_fixture.hpp"

namespace molvex_test {
namespace {

namespace ui = molvex_core::ui;
using molvex_app::Json;

// Scans every GTK toplevel and keeps only visible message dialogs whose title matches exactly. It
// returns the last match and, when asked, the number of matches, which the tests use to prove a
// dialog appeared once. Only the list is freed here; the windows themselves are not owned.
GtkWindow* find_dialog(const std::string& title, int* count = nullptr) {
  GtkWindow* found = nullptr;
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) {
      found = GTK_WINDOW(l->data);
      ++n;
    }
  }
  g_list_free(all);
  if (count) *count = n;
  return found;
}

// Does nothing unless MOLVEX_SHOT_DIR is set. Otherwise it captures the whole root window with
// ImageMagick's import. The command's status is discarded, so a missing tool never fails a test.
void screenshot(const std::string& name) {
  const char* dir = std::getenv("MOLVEX_SHOT_DIR");
  if (!dir) return;
  const std::string cmd = "import -window root " + std::string(dir) + "/" + name + ".png";
  (void)!std::system(cmd.c_str());
}

// Wires a real core to the fixture's app and GTK shell, so sink events open real windows and
// window events reach the core. There is no signalling link, so byes stay queued in pending_byes,
// where the helpers read them.
class UiSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the pid and the test name, so concurrent runs and successive
    // tests never share a config. It is wiped first so that every test starts from an empty store.
    dir_ = std::filesystem::temp_directory_path() / ("molvex-ui-sink-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    molvex_core::CoreOptions options;
    options.data_dir = dir_;
    options.version = "0.2.3 Corvin";
    core_ = molvex_core::core_start(f.app()->executor, std::move(options));
    f.app()->core = core_;
    f.app()->data_dir = dir_;
    // A HostManager is registered as app state before any event arrives.
    f.app()->states.manage(std::make_shared<molvex_app::HostManager>(molvex_app::default_host_starter()));
    f.page("/viewer/viewer.html", "<!doctype html><meta charset=utf-8><body style='margin:0'></body>");
    auto app = f.app();
    f.shell().set_hooks(webview::ShellHooks{
        [this](std::string_view path) -> std::optional<webview::AssetView> {
          if (path != "/viewer/viewer.html" && path != "/app/index.html") return std::nullopt;
          // AssetView holds only a pointer and a size, so the bytes must outlive this call; the
          // static string guarantees that. Any path other than the two pages gets nullopt.
          static const std::string page = "<!doctype html><meta charset=utf-8><body style='margin:0'></body>";
          return webview::AssetView{"text/html; charset=utf-8", {reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
        },
        {},
        [app](const std::string& label, const webview::WindowEvent& event) {
          // Each window event, including close requests and destroys, goes to on_window_event.
          // This is what turns a close into a question to the user, or into a bye.
          return molvex_app::on_window_event(app, label, event);
        },
        {}, {}});
    // The sink is installed last, after the hooks are in place, so the core's UI events always
    // find a shell that can route them.
    molvex_core::set_ui_sink(core_, molvex_app::make_ui_sink(f.app()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Inserts the record directly under the core lock and skips signalling. Its active state is what
  // makes a close ask first and a destroy send a bye.
  void add_active_outgoing(const std::string& conn_id, const std::string& peer, const std::string& name) {
    molvex_core::CoreLock lock(core_);
    auto s = molvex_core::new_outgoing_session(conn_id, peer);
    s.peer_name = name;
    s.state = molvex_core::OutgoingState::active;
    lock->outgoing.push_back(std::move(s));
  }
  // Copies the queue under the lock, so the test can inspect it while the core keeps running.
  std::vector<Json> held_byes() {
    molvex_core::CoreLock lock(core_);
    return lock->pending_byes;
  }
  bool has_outgoing(const std::string& label) {
    molvex_core::CoreLock lock(core_);
    return molvex_core::outgoing_index_by_window(lock->outgoing, label).has_value();
  }
  // Also false when the record is gone, so waiting on it ends both after a cancel and after
  // removal.
  bool asking(const std::string& label) {
    molvex_core::CoreLock lock(core_);
    auto i = molvex_core::outgoing_index_by_window(lock->outgoing, label);
    return i && lock->outgoing[*i].asking;
  }
  // The window label is always "viewer-" plus the conn id, which is how the core later finds the
  // outgoing record by window.
  void open_viewer(const std::string& conn_id) {
    molvex_app::ui_on_session_event(f.app(), ui::OpenViewer{"viewer-" + conn_id, conn_id, "123456789", "远程控制 123 456 789"});
  }

  ShellFixture f;
  std::filesystem::path dir_;
  molvex_core::Core core_;
};

TEST_F(UiSinkTest, OpenViewerMakesABlackWindowOfItsSizeThatFocusAndCloseReach) {
  open_viewer("0b6e3a52-0001");
  const std::string label = "viewer-0b6e3a52-0001";
  ASSERT_TRUE(f.shell().has_window(label));
  GtkWindow* w = webview::viewer_window(label);
  ASSERT_TRUE(w);
  // The window must be mapped before its size means anything. The extra 800 ms lets openbox apply
  // the requested 1280×800.
  ASSERT_TRUE(f.pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  f.pump_for(std::chrono::milliseconds(800));
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  EXPECT_STREQ(gtk_window_get_title(w), "远程控制 123 456 789");
  ASSERT_TRUE(webview::viewer_gl_area(label));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(webview::viewer_gl_area(label))));
  // The web view sits in an overlay above the GL area.
  EXPECT_TRUE(GTK_IS_OVERLAY(gtk_widget_get_parent(webview::viewer_web_view(label))));
  screenshot("viewer-open");

  // A second OpenViewer for the same label fails and is only logged.
  open_viewer("0b6e3a52-0001");
  // Focus and close both arrive through the same sink entry point as OpenViewer; the close removes
  // the window from the shell.
  molvex_app::ui_on_session_event(f.app(), ui::FocusWindow{label});
  ASSERT_TRUE(f.pump_until([&] { return gtk_window_is_active(w); }));
  molvex_app::ui_on_session_event(f.app(), ui::CloseWindow{label});
  ASSERT_TRUE(f.pump_until([&] { return !f.shell().has_window(label); }));
}

TEST_F(UiSinkTest, ClosingAnActiveViewerAsksOnceCancelKeepsDisconnectEndsWithUser) {
  add_active_outgoing("c1", "123456789", "办公室<b>电脑</b>");
  open_viewer("c1");
  const std::string label = "viewer-c1";
  ASSERT_TRUE(f.pump_until([&] { return webview::viewer_window(label) && gtk_widget_get_mapped(GTK_WIDGET(webview::viewer_window(label))); }));
  // Two close requests in a row must still produce only one dialog, because the record is marked
  // as asking after the first.
  f.shell().window_op(label, molvex_app::WindowOp::close_request);
  f.shell().window_op(label, molvex_app::WindowOp::close_request);
  ASSERT_TRUE(f.pump_until([&] { return find_dialog("断开远程控制") != nullptr; }));
  // The extra wait gives a duplicate dialog time to appear before the count is taken.
  f.pump_for(std::chrono::milliseconds(500));
  int dialogs = 0;
  GtkWindow* dialog = find_dialog("断开远程控制", &dialogs);
  EXPECT_EQ(dialogs, 1);
  // The peer's name is text, never markup.
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  // The peer name is shown verbatim, angle brackets included, and the peer id is grouped in
  // threes.
  EXPECT_STREQ(text, "要断开与 办公室<b>电脑</b>（123 456 789） 的远程控制吗？");
  g_free(text);
  screenshot("ask-disconnect");

  // Answering no clears the asking flag but keeps both the window and the session, and queues no
  // bye.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  ASSERT_TRUE(f.pump_until([&] { return !asking(label); }));
  EXPECT_TRUE(f.shell().has_window(label));
  EXPECT_TRUE(held_byes().empty());

  f.shell().window_op(label, molvex_app::WindowOp::close_request);
  ASSERT_TRUE(f.pump_until([&] { return find_dialog("断开远程控制") != nullptr; }));
  // Answering yes destroys the window and queues exactly one bye with reason "user".
  gtk_dialog_response(GTK_DIALOG(find_dialog("断开远程控制")), GTK_RESPONSE_YES);
  ASSERT_TRUE(f.pump_until([&] { return !f.shell().has_window(label); }));
  auto byes = held_byes();
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0]["reason"], "user");
  EXPECT_FALSE(has_outgoing(label));  // the destroyed window took its record along, without a second bye
}

TEST_F(UiSinkTest, DestroyingAnActiveViewerSendsByeClosed) {
  add_active_outgoing("c2", "987654321", "");
  open_viewer("c2");
  const std::string label = "viewer-c2";
  ASSERT_TRUE(f.shell().has_window(label));
  // A destroy skips the question entirely, and the bye carries reason "closed" instead of "user".
  f.shell().window_op(label, molvex_app::WindowOp::destroy);
  ASSERT_TRUE(f.pump_until([&] { return !has_outgoing(label); }));
  auto byes = held_byes();
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0]["connId"], "c2");
  EXPECT_EQ(byes[0]["reason"], "closed");
}

TEST_F(UiSinkTest, ConfirmRequestAnswersReachTheCoreWithTheirGeneration) {
  {
    molvex_core::CoreLock lock(core_);
    molvex_core::IncomingSession s;
    s.conn_id = "in1";
    s.peer_id = "111222333";
    s.state = molvex_core::IncomingState::awaiting_confirm;
    // The core accepts an answer only for the current generation, 6 here. The request below
    // carries 5, so its yes must be ignored.
    s.confirm_generation = 6;
    lock->incoming.push_back(std::move(s));
  }
  auto state_of = [&] {
    molvex_core::CoreLock lock(core_);
    auto i = molvex_core::incoming_find(lock->incoming, "in1");
    // Returns -1 once the record is gone, which is how a refusal shows up.
    return i ? static_cast<int>(lock->incoming[*i].state) : -1;
  };
  // A stale generation changes nothing, whatever the answer.
  molvex_app::ui_on_session_event(f.app(), ui::ConfirmRequest{"in1", "远程协助请求", "设备 111 222 333 请求控制本机", "", 5});
  ASSERT_TRUE(f.pump_until([&] { return find_dialog("远程协助请求") != nullptr; }));
  screenshot("confirm-request");
  gtk_dialog_response(GTK_DIALOG(find_dialog("远程协助请求")), GTK_RESPONSE_YES);
  f.pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(state_of(), static_cast<int>(molvex_core::IncomingState::awaiting_confirm));

  molvex_app::ui_on_session_event(f.app(), ui::ConfirmRequest{"in1", "远程协助请求", "设备 111 222 333 请求控制本机", "", 6});
  ASSERT_TRUE(f.pump_until([&] { return find_dialog("远程协助请求") != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(find_dialog("远程协助请求")), GTK_RESPONSE_NO);
  // With the matching generation, a no removes the incoming record altogether.
  ASSERT_TRUE(f.pump_until([&] { return state_of() == -1; }));  // refused: the request ended
}

TEST_F(UiSinkTest, TrayIdCopiesTheGroupedIdAndTrayAllowToggles) {
  auto tray = std::make_shared<molvex_app::TrayModel>();
  // An icon on screen, as a desktop with a tray shows it.
  struct ShownTray final : molvex_app::TrayView {
    void set_item(const molvex_app::MenuItemSpec&) override {}
    void set_tooltip(const std::string&) override {}
    void set_title(const std::string&) override {}
    std::string backend() const override { return "test"; }
    bool shown() const override { return true; }
    std::string icon() const override { return "app"; }
  };
  // The executor runs each task inline, so tray updates are applied before on_menu_event returns.
  tray->attach(std::make_shared<ShownTray>(), [](std::function<void()> task) { task(); });
  f.app()->states.manage(tray);
  {
    molvex_core::CoreLock lock(core_);
    lock->store.config.device_id = "123456789";
  }
  molvex_app::on_menu_event(f.app(), "tray-id");
  f.pump_for(std::chrono::milliseconds(200));
  // xclip blocks until this process hands over the selection, which GTK does only from its main
  // loop. So the read happens on a second thread while this thread pumps. The pump's result goes
  // unchecked; the comparison below reports any failure.
  FILE* p = ::popen("xclip -o -selection clipboard 2>/dev/null", "r");
  std::string clip;
  std::thread reader([&] {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) clip += buf;
  });
  // xclip asks this process, which answers from its main loop.
  f.pump_until([&] { return !clip.empty(); }, std::chrono::seconds(5));
  reader.join();
  ::pclose(p);
  // The stored id "123456789" is copied in its grouped form.
  EXPECT_EQ(clip, "123 456 789");

  bool before = false;
  {
    molvex_core::CoreLock lock(core_);
    before = lock->store.config.allow_remote;
  }
  molvex_app::on_menu_event(f.app(), "tray-allow");
  // The menu check mark follows the new value, and the change is also written to config.json as
  // allowRemote.
  ASSERT_TRUE(f.pump_until([&] { return tray->item("tray-allow").checked == !before; }));
  EXPECT_EQ(tray->item("tray-id").text, "本机 ID：123 456 789（点击复制）");
  std::ifstream in(dir_ / "config.json");
  std::stringstream s;
  s << in.rdbuf();
  auto config = Json::parse(s.str());
  EXPECT_EQ(config["allowRemote"], !before) << s.str();

  // With the tray icon on screen, closing the main window only hides it.
  ASSERT_EQ(f.shell().create_window(molvex_app::main_window_spec(true)), std::nullopt);
  f.shell().window_op("main", molvex_app::WindowOp::close_request);
  f.pump_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(f.shell().has_window("main"));
  // viewer_window also looks up the main window by its label.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(webview::viewer_window("main"))));
  molvex_app::on_menu_event(f.app(), "tray-show");
  ASSERT_TRUE(f.pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(webview::viewer_window("main"))); }));
}

}  // namespace
}  // namespace molvex_test
