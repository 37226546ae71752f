// OverlayMgr over a fake window, tray, clock and file: creation and removal with the session list,
// the layout's events, the hide guard, the page's width and menu, the watcher, and the threading
// rule (the main thread only tries the lock; a lock holder never waits for the main thread).
#include "app/windows/overlay_mgr.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "core/sessions.hpp"
#include "tests/core/core_fixture.hpp"

namespace molvex_app {
namespace {

using molvex_platform::webview::MenuItemSpec;
using molvex_platform::webview::WindowSpec;
using Json = nlohmann::ordered_json;

DisplayArea hd() { return DisplayArea{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}; }

Json entry(const std::string& id) {
  return Json{{"connId", id}, {"peerId", "123456789"}, {"peerName", "书房"}, {"peerPlatform", "linux"}, {"startedAt", 1}};
}

// Everything the manager does to the outside, recorded.
struct FakeBar {
  std::mutex m;
  bool alive = false;
  std::vector<std::pair<std::string, Json>> emits;
  std::vector<OverlayFrame> frames;
  std::vector<bool> click_through, visible, trays;
  std::vector<std::vector<MenuItemSpec>> menus;
  std::vector<WindowSpec> created;
  int destroyed = 0;
  OverlayProbe probe;
  std::vector<DisplayArea> displays{hd()};
  std::atomic<std::uint64_t> now{100000}, input_now{50000}, last_input{0};
  std::optional<SavedPosition> stored;
  std::vector<SavedPosition> saves;
  std::vector<std::function<void()>> deferred;
  std::vector<std::function<void()>> watchers;
  bool tray = true;
  std::optional<std::string> create_error;
  std::shared_ptr<OverlayMgr> mgr;

  OverlayDeps deps() {
    OverlayDeps d;
    auto& w = d.window;
    w.exists = [this] { std::lock_guard l(m); return alive; };
    w.emit = [this](const std::string& e, const Json& p) { std::lock_guard l(m); emits.emplace_back(e, p); };
    w.set_frame = [this](const OverlayFrame& f) { std::lock_guard l(m); frames.push_back(f); };
    w.set_click_through = [this](bool on) { std::lock_guard l(m); click_through.push_back(on); };
    w.set_visible = [this](bool v) { std::lock_guard l(m); visible.push_back(v); };
    w.destroy = [this] { std::lock_guard l(m); ++destroyed; alive = false; };
    w.popup_menu = [this](std::vector<MenuItemSpec> items) { std::lock_guard l(m); menus.push_back(std::move(items)); };
    w.create = [this](const WindowSpec& spec) -> std::optional<std::string> {
      std::lock_guard l(m);
      created.push_back(spec);
      if (create_error) return create_error;
      alive = true;
      return std::nullopt;
    };
    w.probe = [this] { std::lock_guard l(m); return probe; };
    w.displays = [this] { std::lock_guard l(m); return displays; };
    d.now = [this] { return now.load(); };
    d.input_clock = [this] { return input_now.load(); };
    d.last_input = [this] { return last_input.load(); };
    d.update_tray = [this](bool a) { std::lock_guard l(m); trays.push_back(a); };
    d.tray_exists = [this] { return tray; };
    d.load_position = [this] { return stored; };
    d.save_position = [this](const SavedPosition& s) {
      // Never called with the manager's lock held.
      std::unique_lock probe_lock(mgr->mutex, std::try_to_lock);
      EXPECT_TRUE(probe_lock.owns_lock());
      std::lock_guard l(m);
      saves.push_back(s);
    };
    d.defer = [this](std::function<void()> t) { std::lock_guard l(m); deferred.push_back(std::move(t)); };
    d.spawn_watcher = [this](std::function<void()> body) { std::lock_guard l(m); watchers.push_back(std::move(body)); };
    d.watcher_sleep = [] {};
    return d;
  }
  void clear() {
    std::lock_guard l(m);
    emits.clear(), frames.clear(), click_through.clear(), visible.clear(), trays.clear(), menus.clear();
  }
  std::vector<std::string> emitted() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& [e, p] : emits) out.push_back(e + " " + p.dump());
    return out;
  }
};

class OverlayMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { bar.mgr = mgr; }
  // A bar for `ids` whose page has loaded, settled to the label.
  void ready_bar(std::vector<std::string> ids) {
    std::vector<Json> list;
    for (auto& id : ids) list.push_back(entry(id));
    overlay_on_host_sessions(mgr, list);
    overlay_on_page_ready(mgr);
    std::lock_guard l(mgr->mutex);
    mgr->state->mode = OverlayMode::mini;
    mgr->state->last_look.reset();
    (void)overlay_layout_and_show(mgr->deps(), *mgr->state, false);
    bar.clear();
  }
  OverlayState state() {
    std::lock_guard l(mgr->mutex);
    return *mgr->state;
  }
  FakeBar bar;
  std::shared_ptr<OverlayMgr> mgr = std::make_shared<OverlayMgr>(bar.deps());
};

TEST_F(OverlayMgrTest, FirstSessionCreatesAHiddenBarThatShowsExpandedOnceItsPageLoaded) {
  overlay_on_host_sessions(mgr, {entry("c1")});
  ASSERT_EQ(bar.created.size(), 1u);
  const WindowSpec& spec = bar.created[0];
  EXPECT_EQ(spec.label, "overlay");
  EXPECT_EQ(spec.page, "overlay/overlay.html");
  EXPECT_EQ(spec.title, "Molvex远程 Corvin");
  EXPECT_EQ(spec.kind_name, "overlay");
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.focused);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.all_workspaces);
  // The default place on 1920 x 1080: anchor 1712 (160 + 48 points in from the right), so the
  // 520-point bar ends at 1760.
  EXPECT_EQ(spec.width, 520);
  EXPECT_EQ(spec.height, 42);
  EXPECT_EQ(spec.position, std::make_pair(1240, 4));
  EXPECT_EQ(bar.watchers.size(), 1u);
  EXPECT_EQ(bar.emitted(), (std::vector<std::string>{R"(overlay:prepare {"align":"right","canHide":true})",
                                                     "overlay:dim false"}));
  EXPECT_EQ(bar.visible, std::vector<bool>{});  // not ready: stays hidden
  EXPECT_EQ(bar.trays, std::vector<bool>{false});
  EXPECT_GT(state().generation, 0u);

  bar.clear();
  bar.now += 5000;
  overlay_on_page_ready(mgr);
  EXPECT_EQ(bar.visible, std::vector<bool>{true});
  EXPECT_EQ(state().forced_deadline, bar.now + 3000);
  EXPECT_TRUE(state().ready);
  EXPECT_EQ(bar.frames.size(), 1u);  // forced: applied again

  // Nothing changed: a second layout does nothing at all.
  bar.clear();
  {
    std::lock_guard l(mgr->mutex);
    EXPECT_EQ(overlay_layout_and_show(mgr->deps(), *mgr->state, false), std::nullopt);
  }
  EXPECT_TRUE(bar.emitted().empty());
  EXPECT_TRUE(bar.frames.empty());
}

TEST_F(OverlayMgrTest, SavedPositionAndCreationFailure) {
  bar.stored = SavedPosition{40, 500, OverlaySide::left, {0, 0, 1920, 1080}};
  bar.create_error = "no";
  overlay_on_host_sessions(mgr, {entry("c1")});
  EXPECT_EQ(bar.created.at(0).position, std::make_pair(0, 500));
  EXPECT_FALSE(mgr->state);  // no trace of the failed bar
  EXPECT_TRUE(bar.watchers.empty());

  bar.displays.clear();
  overlay_on_host_sessions(mgr, {entry("c1")});
  EXPECT_EQ(bar.created.size(), 1u);  // no display: no bar
}

TEST_F(OverlayMgrTest, NewcomerForcesTheBarOpenAndAnEmptyListRemovesIt) {
  ready_bar({"c1"});
  bar.now += 10000;
  overlay_on_host_sessions(mgr, {entry("c1")});  // same list: re-sent, nothing forced
  EXPECT_EQ(state().mode, OverlayMode::mini);
  EXPECT_EQ(bar.emitted().at(0).rfind("overlay:sessions [", 0), 0u);

  {
    std::lock_guard l(mgr->mutex);
    mgr->state->hidden_by_user = true;
  }
  bar.clear();
  overlay_on_host_sessions(mgr, {entry("c1"), entry("c2"), Json{{"connId", 5}}});
  EXPECT_EQ(state().mode, OverlayMode::forced_expanded);
  EXPECT_EQ(state().conn_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(state().hidden_by_user);  // kept: the bar settles hidden again after three seconds
  EXPECT_EQ(bar.visible, std::vector<bool>{});  // already visible
  EXPECT_EQ(bar.frames.back().width, 520);

  bar.clear();
  overlay_on_host_sessions(mgr, {Json{{"peerId", "x"}}});
  EXPECT_FALSE(mgr->state);
  EXPECT_EQ(bar.trays, std::vector<bool>{false});
  EXPECT_EQ(bar.destroyed, 1);
}

// A notice is written into the full bar: a bar showing its label opens for the notice's time, as for
// a newcomer, and then settles to the label again. A longer forced display is kept; a bar the local
// user hid stays hidden.
TEST_F(OverlayMgrTest, ANoticeOpensTheLabelForTheNoticesTime) {
  ready_bar({"c1"});
  overlay_show_notice(mgr, "已收到「a.txt」，在 Downloads", 6000);
  EXPECT_EQ(bar.emitted().at(0), R"(overlay:notice {"msg":"已收到「a.txt」，在 Downloads","ms":6000})");
  EXPECT_EQ(state().mode, OverlayMode::forced_expanded);
  EXPECT_EQ(bar.frames.back().width, 520);
  EXPECT_EQ(bar.click_through, std::vector<bool>{false});
  bar.now += 5999;
  EXPECT_TRUE(overlay_watch_round(*mgr, state().generation));
  EXPECT_EQ(state().mode, OverlayMode::forced_expanded);
  bar.now += 1;
  EXPECT_TRUE(overlay_watch_round(*mgr, state().generation));
  EXPECT_EQ(state().mode, OverlayMode::mini);

  // The time the page shows the notice for: 1 to 10 s, 4 s when none is given.
  for (auto [ms, shown] : {std::pair<std::uint64_t, std::uint64_t>{50000, 10000}, {0, 4000}, {10, 1000}}) {
    bar.now += 20000;
    EXPECT_TRUE(overlay_watch_round(*mgr, state().generation));
    ASSERT_EQ(state().mode, OverlayMode::mini);
    overlay_show_notice(mgr, "n", ms);
    EXPECT_EQ(state().forced_deadline, bar.now + shown) << ms;
  }
  overlay_show_notice(mgr, "n", 10000);
  bar.now += 500;
  overlay_show_notice(mgr, "n", 1000);
  EXPECT_EQ(state().forced_deadline, bar.now + 9500) << "the longer display stays";

  {
    std::lock_guard l(mgr->mutex);
    mgr->state->mode = OverlayMode::hidden_by_user;
    mgr->state->hidden_by_user = true;
  }
  bar.clear();
  overlay_show_notice(mgr, "n", 6000);
  EXPECT_EQ(state().mode, OverlayMode::hidden_by_user);
  EXPECT_TRUE(bar.frames.empty());
  EXPECT_TRUE(bar.visible.empty());
}

TEST_F(OverlayMgrTest, HideIsRefusedWithin1500MsOfRemoteInput) {
  ready_bar({"c1"});
  bar.last_input = bar.input_now - 1000;
  overlay_hide_for_session(mgr);
  EXPECT_EQ(bar.emitted(),
            std::vector<std::string>{R"(overlay:notice {"msg":"对方正在操作，只能由本机用户隐藏提示条","ms":4000})"});
  EXPECT_EQ(state().mode, OverlayMode::mini);

  bar.clear();
  bar.input_now += 499;  // 1499 ms
  overlay_hide_for_session(mgr);
  EXPECT_EQ(state().mode, OverlayMode::mini);

  bar.clear();
  bar.input_now += 1001;  // 2500 ms after the input
  overlay_hide_for_session(mgr);
  EXPECT_EQ(state().mode, OverlayMode::hidden_by_user);
  EXPECT_TRUE(state().hidden_by_user);
  EXPECT_EQ(bar.visible, std::vector<bool>{false});
  EXPECT_EQ(bar.trays, std::vector<bool>{true});  // the tray's remote-control look

  // The tray brings it back for three seconds, then the watcher settles it to the label.
  bar.clear();
  overlay_show_again(mgr);
  EXPECT_EQ(state().mode, OverlayMode::forced_expanded);
  EXPECT_FALSE(state().hidden_by_user);
  EXPECT_EQ(bar.visible, std::vector<bool>{true});
  EXPECT_EQ(bar.trays, std::vector<bool>{false});
  bar.now += 3000;
  EXPECT_TRUE(overlay_watch_round(*mgr, state().generation));
  EXPECT_EQ(state().mode, OverlayMode::mini);
}

TEST_F(OverlayMgrTest, HideWithoutATrayOrInputEverDoesWhatTheTrayAllows) {
  bar.tray = false;
  ready_bar({"c1"});
  overlay_hide_for_session(mgr);  // last_input 0: never any remote input
  EXPECT_EQ(state().mode, OverlayMode::mini);
  EXPECT_TRUE(bar.emitted().empty());
}

TEST_F(OverlayMgrTest, WidthArgumentTable) {
  ready_bar({"c1"});
  {
    std::lock_guard l(mgr->mutex);
    mgr->state->mode = OverlayMode::hover_expanded;
    (void)overlay_layout_and_show(mgr->deps(), *mgr->state, false);
  }
  bar.clear();
  for (const char* ignored : {"0", "-5", "4000", "4000.5", "\"300\"", "null", "true", "[300]", "1e400"}) {
    const Json v = Json::parse(ignored, nullptr, false);
    overlay_set_width(mgr, v.is_discarded() ? nullptr : &v);
    EXPECT_TRUE(bar.frames.empty()) << ignored;
    EXPECT_FALSE(state().measured_width) << ignored;
  }
  overlay_set_width(mgr, nullptr);
  const Json v = 300.4;
  overlay_set_width(mgr, &v);
  ASSERT_EQ(bar.frames.size(), 1u);
  EXPECT_EQ(bar.frames[0].width, 311);
  overlay_set_width(mgr, &v);  // the same value again: no relayout
  EXPECT_EQ(bar.frames.size(), 1u);
  const Json small = 3999;
  overlay_set_width(mgr, &small);
  EXPECT_EQ(bar.frames.back().width, 760);
}

TEST_F(OverlayMgrTest, ContextMenuItems) {
  auto ids_of = [](const std::vector<MenuItemSpec>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.id + "=" + i.text);
    return out;
  };
  ready_bar({"c1"});
  const Json c1 = "c1", other = "zz", num = 5, long_id = std::string(200, 'c');
  overlay_context_menu(mgr, &c1);
  overlay_context_menu(mgr, &other);
  overlay_context_menu(mgr, &num);
  overlay_context_menu(mgr, &long_id);
  ASSERT_EQ(bar.menus.size(), 4u);
  EXPECT_EQ(ids_of(bar.menus[0]),
            (std::vector<std::string>{"ovm:hide=隐藏提示条（本次远控期间）", "ovm:disconnect:c1=断开此远程控制"}));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(ids_of(bar.menus[i]), std::vector<std::string>{"ovm:hide=隐藏提示条（本次远控期间）"});

  overlay_on_host_sessions(mgr, {entry("c1"), entry("c2")});
  overlay_context_menu(mgr, &c1);
  EXPECT_EQ(ids_of(bar.menus.back()),
            (std::vector<std::string>{"ovm:hide=隐藏提示条（本次远控期间）", "ovm:disconnect:c1=断开此远程控制",
                                      "ovm:disconnect:all=全部断开"}));
  {
    std::lock_guard l(mgr->mutex);
    mgr->state->can_hide = false;
    mgr->state->conn_ids = {"c1"};
  }
  const std::size_t before = bar.menus.size();
  overlay_context_menu(mgr, &other);  // no items: no menu
  EXPECT_EQ(bar.menus.size(), before);
}

TEST(OverlayDisconnectTarget, Table) {
  const Json all = "all", id = "0b7f3c1e-2a4d", max = std::string(128, 'a'), over = std::string(129, 'a'), num = 1,
             null = nullptr;
  EXPECT_EQ(overlay_disconnect_target(&all), "all");
  EXPECT_EQ(overlay_disconnect_target(&id), "0b7f3c1e-2a4d");
  EXPECT_EQ(overlay_disconnect_target(&max), max.get<std::string>());
  EXPECT_EQ(overlay_disconnect_target(&over), std::nullopt);
  EXPECT_EQ(overlay_disconnect_target(&num), std::nullopt);
  EXPECT_EQ(overlay_disconnect_target(&null), std::nullopt);
  EXPECT_EQ(overlay_disconnect_target(nullptr), std::nullopt);
  // 100 characters outside the BMP are 200 UTF-16 units.
  std::string astral;
  for (int i = 0; i < 100; ++i) astral += "\xF0\x9F\x98\x80";
  const Json emoji = astral;
  EXPECT_EQ(overlay_disconnect_target(&emoji), std::nullopt);
}

TEST_F(OverlayMgrTest, WatcherSettlesExpandsAndWritesTheDraggedPositionOnceStill) {
  ready_bar({"c1"});
  const std::uint64_t gen = state().generation;
  bar.probe = OverlayProbe{std::make_pair(1700.0, 10.0), OverlayRect{1664, 4, 96, 22}, true};
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));  // hover starts: the label is no longer dim
  EXPECT_EQ(bar.emitted(), std::vector<std::string>{"overlay:dim false"});
  bar.now += 600;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_EQ(state().mode, OverlayMode::hover_expanded);
  EXPECT_EQ(bar.click_through, (std::vector<bool>{false}));

  // A drag: the moved event records a pending save, the watcher writes it 500 ms later, once.
  bar.probe.window = OverlayRect{20, 300, 520, 42};
  overlay_on_moved(*mgr);
  EXPECT_EQ(state().side, OverlaySide::left);
  bar.now += 499;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_TRUE(bar.saves.empty());
  bar.now += 1;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  ASSERT_EQ(bar.saves.size(), 1u);
  EXPECT_EQ(bar.saves[0], (SavedPosition{68, 300, OverlaySide::left, {0, 0, 1920, 1080}}));
  bar.now += 1000;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_EQ(bar.saves.size(), 1u);

  // A newer bar, or none, ends this watcher.
  EXPECT_FALSE(overlay_watch_round(*mgr, gen + 1));
  overlay_on_host_sessions(mgr, {});
  EXPECT_FALSE(overlay_watch_round(*mgr, gen));
}

// While a drag waits for its save the layout leaves the window where it is; the frame follows once
// the drag is undone (the window manager's report of a frame at the corner, when it maps the bar
// again) or taken (a real drag, from the dragged place).
TEST_F(OverlayMgrTest, APendingDragHoldsTheFrameUntilItIsUndoneOrTaken) {
  ready_bar({"c1"});
  const std::uint64_t gen = state().generation;
  bar.probe = OverlayProbe{std::make_pair(900.0, 600.0), OverlayRect{0, 0, 96, 22}, true};
  overlay_on_moved(*mgr);
  ASSERT_TRUE(state().pending_save);
  overlay_show_again(mgr);
  EXPECT_TRUE(bar.frames.empty());
  bar.probe.window = OverlayRect{1664, 4, 96, 22};
  overlay_on_moved(*mgr);
  EXPECT_FALSE(state().pending_save);
  EXPECT_EQ(state().cx, 1712);
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_EQ(bar.frames, (std::vector<OverlayFrame>{{1240, 4, 520, 42}}));
  bar.now += 1000;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_TRUE(bar.saves.empty());

  // A real drag of the full bar; the bar settles to the label meanwhile, which waits for the save.
  bar.clear();
  bar.now += 1800;  // 200 ms before the full bar's three seconds end
  bar.probe.window = OverlayRect{20, 300, 520, 42};
  overlay_on_moved(*mgr);
  bar.now += 300;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_EQ(state().mode, OverlayMode::mini);
  EXPECT_TRUE(bar.frames.empty());
  EXPECT_TRUE(bar.saves.empty());
  bar.now += 200;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_EQ(bar.saves, (std::vector<SavedPosition>{{68, 300, OverlaySide::left, {0, 0, 1920, 1080}}}));
  EXPECT_EQ(bar.frames, (std::vector<OverlayFrame>{{0, 300, 96, 22}}));
}

// The main thread skips a moved event while a worker holds the lock; the watcher's next round reads
// the bar's place itself, so a move that brings a single event is saved all the same.
TEST_F(OverlayMgrTest, AMovedEventSkippedForABusyLockIsTakenUpByTheWatcher) {
  ready_bar({"c1"});
  const std::uint64_t gen = state().generation;
  bar.probe = OverlayProbe{std::make_pair(900.0, 600.0), OverlayRect{20, 300, 96, 22}, true};
  std::promise<void> locked, release;
  std::thread worker([&] {
    std::lock_guard l(mgr->mutex);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  overlay_on_moved(*mgr);
  release.set_value();
  worker.join();
  EXPECT_FALSE(state().pending_save);
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  ASSERT_TRUE(state().pending_save) << "the skipped move was lost";
  EXPECT_EQ(state().side, OverlaySide::left);
  bar.now += 500;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_EQ(bar.saves, (std::vector<SavedPosition>{{68, 300, OverlaySide::left, {0, 0, 1920, 1080}}}));
  bar.now += 1000;
  EXPECT_TRUE(overlay_watch_round(*mgr, gen));
  EXPECT_EQ(bar.saves.size(), 1u);  // taken up once
}

TEST_F(OverlayMgrTest, MainThreadEntriesNeverWaitForTheLock) {
  ready_bar({"c1"});
  std::unique_lock held(mgr->mutex);  // a worker holds the lock
  const Json w = 300;
  overlay_set_width(mgr, &w);
  overlay_show_again(mgr);
  overlay_on_page_ready(mgr);
  const Json c1 = "c1";
  overlay_context_menu(mgr, &c1);
  bar.probe.window = OverlayRect{20, 300, 96, 22};
  overlay_on_moved(*mgr);  // left to the watcher
  EXPECT_EQ(bar.deferred.size(), 4u);
  held.unlock();
  EXPECT_FALSE(state().pending_save);
  for (auto& task : bar.deferred) task();
  EXPECT_EQ(state().measured_width, 300);
  EXPECT_EQ(bar.menus.size(), 1u);
}

// A small stand-in for the GTK main loop: tasks posted to it, and calls that wait for it.
class MainLoop {
 public:
  void post(std::function<void()> task) {
    std::lock_guard l(m_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  template <class R>
  R call(std::function<R()> fn) {
    if (std::this_thread::get_id() == main_id) return fn();
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    post([p, fn] { p->set_value(fn()); });
    return f.get();  // waits as the shell's queries do
  }
  void run_pending() {
    std::deque<std::function<void()>> now;
    {
      std::unique_lock l(m_);
      cv_.wait_for(l, std::chrono::milliseconds(1), [this] { return !tasks_.empty(); });
      now.swap(tasks_);
    }
    for (auto& t : now) t();
  }
  std::thread::id main_id;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

TEST(OverlayThreads, WatcherMenuCommandsAndSessionsTogetherDoNotDeadlock) {
  FakeBar bar;
  MainLoop main;
  OverlayDeps deps = bar.deps();
  // Window queries wait for the main loop; setters only post to it, as the shell does.
  deps.window.probe = [&main, &bar] {
    return main.call<OverlayProbe>([&bar] {
      static std::atomic<int> n{0};
      OverlayProbe p;
      p.window = OverlayRect{1664, 4, 96, 22};
      p.pointer = std::make_pair(++n % 20 < 10 ? 1700.0 : 10.0, 10.0);  // in and out of the bar
      p.visible = true;
      return p;
    });
  };
  deps.window.displays = [&main] { return main.call<std::vector<DisplayArea>>([] { return std::vector<DisplayArea>{hd()}; }); };
  const auto inner_emit = deps.window.emit;
  deps.window.emit = [&main, inner_emit](const std::string& e, const Json& p) { main.post([=] { inner_emit(e, p); }); };
  deps.save_position = [](const SavedPosition&) {};
  deps.watcher_sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  std::atomic<std::uint64_t> clock{100000};
  deps.now = [&clock] { return clock.fetch_add(7); };
  // Deferred main-thread work runs on a worker.
  std::mutex qm;
  std::deque<std::function<void()>> queue;
  deps.defer = [&](std::function<void()> t) { std::lock_guard l(qm); queue.push_back(std::move(t)); };
  std::vector<std::thread> watchers;
  deps.spawn_watcher = [&](std::function<void()> body) { watchers.emplace_back(std::move(body)); };
  auto mgr = std::make_shared<OverlayMgr>(std::move(deps));
  bar.mgr = mgr;

  std::atomic<bool> stop{false}, main_stop{false};
  auto done = std::async(std::launch::async, [&] {
    std::thread worker([&] {
      while (!stop) {
        std::function<void()> t;
        {
          std::lock_guard l(qm);
          if (!queue.empty()) { t = std::move(queue.front()); queue.pop_front(); }
        }
        if (t) t();
        else std::this_thread::yield();
      }
    });
    std::thread sink([&] {
      for (int i = 0; !stop; ++i) {
        overlay_on_host_sessions(mgr, i % 2 ? std::vector<Json>{entry("c1"), entry("c2")} : std::vector<Json>{entry("c1")});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::thread main_thread([&] {
      main.main_id = std::this_thread::get_id();
      const Json width = 333, c1 = "c1";
      for (int i = 0; !main_stop; ++i) {
        main.run_pending();
        if (stop) continue;  // only serve the queries of the last watcher rounds
        switch (i % 6) {
          case 0: overlay_on_page_ready(mgr); break;
          case 1: overlay_context_menu(mgr, &c1); break;
          case 2: overlay_set_width(mgr, &width); break;
          case 3: overlay_show_again(mgr); break;
          case 4: overlay_hide_for_session(mgr); break;
          case 5: overlay_on_moved(*mgr); break;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    sink.join();
    {
      std::lock_guard l(bar.m);
      bar.alive = false;  // the window goes: every watcher ends at its next round
    }
    for (auto& t : watchers) t.join();
    main_stop = true;
    main_thread.join();
    worker.join();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  done.get();
  EXPECT_GE(watchers.size(), 1u);
  EXPECT_FALSE(bar.menus.empty());
}

// The five commands through the dispatcher against a real core.
class OverlayCommands : public molvex_core::testing::CoreFixture {
 protected:
  void SetUp() override {
    start();
    install_sink();
    app = std::make_shared<App>();
    app->core = core;
    app->executor = runtime.executor();
  }
  void add_session(const std::string& id) {
    molvex_core::CoreLock lock(core);
    molvex_core::IncomingSession s;
    s.conn_id = id;
    s.peer_id = "123456789";
    s.peer_name = "<img src=x onerror=alert(1)>";
    s.peer_platform = "linux";
    s.state = molvex_core::IncomingState::active;
    s.media_connected = true;
    lock->incoming.push_back(std::move(s));
  }
  IpcAnswer call(const std::string& label, const std::string& command, const std::string& body) {
    std::optional<IpcAnswer> answer;
    EXPECT_TRUE(invoke_dispatch(program_commands(), app, IpcRequest{label, command, true, body, {}},
                                [&](IpcAnswer a) { answer = a; }));
    return answer.value_or(IpcAnswer{0, ""});
  }
  std::size_t sessions() {
    molvex_core::CoreLock lock(core);
    return lock->incoming.size();
  }
  AppHandle app;
};

TEST_F(OverlayCommands, KindCheckArgumentsAndEffects) {
  for (const char* name : {"overlay_get_sessions", "overlay_disconnect", "overlay_hide", "overlay_context_menu", "overlay_width"}) {
    const CommandSpec* spec = program_commands().find(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->mode, CommandMode::sync) << name;
    for (const char* label : {"main", "viewer-1", "overlay1", "Overlay"}) {
      const IpcAnswer a = call(label, name, R"({"v":"all"})");
      EXPECT_EQ(a.status, 403) << name << " " << label;
      EXPECT_EQ(a.body, "\"禁止访问\"");
    }
  }
  add_session("c1");
  add_session("c2");
  const IpcAnswer list = call("overlay", "overlay_get_sessions", "");
  ASSERT_EQ(list.status, 200);
  const Json parsed = Json::parse(list.body);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["connId"], "c1");

  // Ignored arguments answer null and end nothing.
  for (const std::string& body : {std::string(R"({"v":")") + std::string(200, 'x') + "\"}", std::string(R"({"v":5})"),
                                  std::string("{}"), std::string(R"({"v":null})"), std::string(R"({"v":"nobody"})")}) {
    const IpcAnswer a = call("overlay", "overlay_disconnect", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, "null");
    EXPECT_EQ(sessions(), 2u) << body;
  }
  EXPECT_EQ(call("overlay", "overlay_disconnect", R"({"v":"c1"})").body, "null");
  EXPECT_EQ(sessions(), 1u);
  // Without an OverlayMgr the bar commands answer null and do nothing.
  for (const char* name : {"overlay_hide", "overlay_context_menu", "overlay_width"}) {
    EXPECT_EQ(call("overlay", name, R"({"v":300})").body, "null") << name;
  }
  EXPECT_EQ(call("overlay", "overlay_disconnect", R"({"v":"all"})").body, "null");
  EXPECT_EQ(sessions(), 0u);
}

}  // namespace
}  // namespace molvex_app
