/*
 * Builds a real GTK web view shell for tests and routes its hooks into in-memory state: pages come
 * from a path-to-text map, IPC requests go through a test command table that already holds
 * t_report, and page calls and load steps are recorded per window label. Tests add pages and
 * commands, create windows through shell(), then drive the GTK main loop from their own thread
 * with pump_until or wait_report and read back what pages reported. mutex_ guards the reports,
 * call counts, load steps and the last-activity time moved_, which the IPC and load hooks write
 * and wait_report reads to spot a stall.
 */
#include "tests/platform/webview/shell_fixture.hpp"

#include <set>
#include <thread>

#include "app/embedded_assets.hpp"
#include "app/identity.hpp"

namespace molvex_test {

ShellFixture::ShellFixture() {
  // These are static because the shell gets their addresses, and static storage keeps those
  // addresses valid after the constructor returns; arg0 is a writable array because argv needs
  // char*.
  static int argc = 1;
  static char arg0[] = "test";
  static char* args[] = {arg0, nullptr};
  static char** argv = args;
  // Computed once per process and shared by every fixture in it; the shell's web data goes under
  // its webview subdirectory.
  static std::filesystem::path dir = std::filesystem::temp_directory_path() / ("molvex-shell-test-" + std::to_string(::getpid()));
  const auto icon = molvex_app::find_asset(molvex_app::kAppIconAsset);
  const std::string_view svg = icon ? std::string_view(reinterpret_cast<const char*>(icon->bytes.data()), icon->bytes.size())
                                    : std::string_view();
  shell_ = webview::make_gtk_shell(webview::ShellConfig{dir / "webview", "linux", "Molvex远程 Corvin", svg}, &argc, &argv);
  // A null shell is reported as a missing display, so a test fails while building its fixture.
  if (!shell_) throw std::runtime_error("no display");
  app_ = std::make_shared<molvex_app::App>();
  app_->executor = runtime_.executor();
  app_->data_dir = dir;
  app_->shell = shell_;
  // t_report appends {key, value} under the calling window's label, storing a missing argument as
  // null, and returns null so the page's promise resolves.
  table_.add({"t_report", std::nullopt, molvex_app::CommandMode::sync, {{"key"}, {"value"}},
              [this](const molvex_app::CommandCall& call) {
                std::lock_guard lock(mutex_);
                Json entry = Json::object();
                entry["key"] = call.arg("key") ? *call.arg("key") : Json();
                entry["value"] = call.arg("value") ? *call.arg("value") : Json();
                reports_[call.label].push_back(entry);
                return molvex_app::CommandResult::null();
              }});
  shell_->set_hooks(webview::ShellHooks{
      [this](std::string_view path) -> std::optional<webview::AssetView> {
        // Paths match exactly; the returned bytes point into the stored string rather than a copy.
        auto it = pages_.find(std::string(path));
        if (it == pages_.end()) return std::nullopt;
        return webview::AssetView{molvex_app::asset_mime(path),
                                  {reinterpret_cast<const unsigned char*>(it->second.data()), it->second.size()}};
      },
      [this](webview::IpcRequest request, webview::IpcResponder respond) {
        {
          std::lock_guard lock(mutex_);
          // Counting the call and stamping moved_ before dispatch means activity in any window
          // puts off wait_report's stall.
          ++calls_[request.label];
          moved_ = std::chrono::steady_clock::now();
        }
        // Copied before request is moved into invoke_dispatch.
        const std::string name = request.command;
        // A false return means the table has no such command; the page then gets a 404 error
        // naming the command exactly as it was sent.
        if (!molvex_app::invoke_dispatch(table_, app_, std::move(request), respond)) {
          respond(molvex_app::ipc_error(404, "未知命令：" + name));
        }
      },
      [this](const std::string& label, const webview::WindowEvent& event) {
        window_events.emplace_back(label, event);
        return false;
      },
      [this](const std::string& label, bool started) {
        std::lock_guard lock(mutex_);
        // Only the last load step per label is kept; it also counts as activity for stall
        // detection.
        load_step_[label] = started ? "loading" : "loaded";
        moved_ = std::chrono::steady_clock::now();
      },
      {}, {}, {}, [this] { return can_hide; }});
}

ShellFixture::~ShellFixture() = default;

// Replaces any page already at path.
void ShellFixture::page(const std::string& path, std::string text) { pages_[path] = std::move(text); }

void ShellFixture::script_page(const std::string& path, const std::string& script, const std::string& head) {
  // Example: /t/rt.html serves its script at /t/rt.html.js, and the HTML loads it by the relative
  // name rt.html.js; keeping the script in its own file lets a CSP in head block inline scripts
  // while the test script still runs.
  const std::string js_path = path + ".js";
  page(js_path, script);
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is used.
  const std::string name = js_path.substr(js_path.rfind('/') + 1);
  page(path, "<!doctype html><html><head><meta charset=\"utf-8\">" + head + "<script src=\"" + name +
                 "\"></script></head><body>测试页</body></html>");
}

bool ShellFixture::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // pred is checked before the deadline, so a predicate already true returns true even with a zero
  // bound.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each pass runs one non-blocking main-loop iteration; the short sleep keeps the wait from
    // spinning flat out.
    if (!gtk_main_iteration_do(FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void ShellFixture::pump_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  // The extra second keeps the deadline from ending the pump first, so it runs for the full
  // duration.
  pump_until([&] { return std::chrono::steady_clock::now() > until; }, duration + std::chrono::seconds(1));
}

std::vector<Json> ShellFixture::reports(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = reports_.find(label);
  // Returns a copy, so callers iterate without the lock; an unknown label gives an empty list.
  return it == reports_.end() ? std::vector<Json>{} : it->second;
}

std::optional<Json> ShellFixture::report(const std::string& label, const std::string& key) const {
  // reports() locks and copies, so this loop holds no lock; if a key was reported twice, the first
  // report wins.
  for (const Json& r : reports(label)) {
    if (r["key"] == key) return r["value"];
  }
  return std::nullopt;
}

::testing::AssertionResult ShellFixture::wait_report(const std::string& label, const std::string& key) {
  const auto began = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    // Resetting moved_ gives each wait a full stall window even if nothing has happened since an
    // earlier wait.
    moved_ = began;
  }
  bool stalled = false;
  const bool got = pump_until([&] {
    // report takes mutex_ itself, so it must run before this lambda locks the non-recursive mutex.
    if (report(label, key)) return true;
    std::lock_guard lock(mutex_);
    // Example: with kStallBound at 60 s, a wait whose last page call or load step was 61 s ago
    // stops as stalled, while pages active every few seconds keep it going until kWaitBound.
    stalled = std::chrono::steady_clock::now() - moved_ > kStallBound;
    return stalled;
  }, kWaitBound);
  // A stall also makes pump_until return true, so stalled tells it apart from a real report.
  if (got && !stalled) return ::testing::AssertionSuccess();
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  auto failure = ::testing::AssertionFailure();
  failure << "no report \"" << key << "\" from " << label << " after " << waited.count() << " s ("
          << (stalled ? "no page call or load step in any window for the last 60 s" : "pages still moving") << ");";
  std::lock_guard lock(mutex_);
  // The labels of both maps, sorted and without duplicates, so a window with calls but no load
  // step, or the reverse, is still listed.
  std::set<std::string> labels;
  for (const auto& [l, _] : calls_) labels.insert(l);
  for (const auto& [l, _] : load_step_) labels.insert(l);
  for (const auto& l : labels) {
    // Example piece: ` main: loaded, 3 page calls, reports "echo" "fail";`, with keys as dumped
    // JSON.
    failure << " " << l << ": " << (load_step_.count(l) ? load_step_.at(l) : "no load step") << ", "
            << (calls_.count(l) ? calls_.at(l) : 0) << " page calls, reports";
    if (auto it = reports_.find(l); it != reports_.end()) {
      for (const Json& r : it->second) failure << " " << r["key"].dump();
    }
    failure << ";";
  }
  return failure;
}

// Depth-first: a menu item matches on its label, then its submenu is searched, then any
// container's children, and the first match in child order wins; only the list of children is
// freed, not the widgets.
GtkWidget* find_menu_item(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (label && text == label) return widget;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      if (GtkWidget* found = find_menu_item(sub, text)) return found;
    }
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_menu_item(GTK_WIDGET(c->data), text);
  g_list_free(children);
  return found;
}

}  // namespace molvex_test
