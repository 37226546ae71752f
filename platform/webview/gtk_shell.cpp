// The GTK 3 + WebKitGTK shell: one web context with the molvex scheme, windows by label, page
// events, dialogs and the main loop. Everything here runs on the main thread; the public methods
// post or wait as webview_shell.hpp says.
#include "platform/webview/impl/gtk_shell_impl.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "platform/webview/impl/app_icon.hpp"
#include "platform/webview/impl/file_drop.hpp"
#include "platform/webview/impl/main_thread.hpp"
#include "platform/webview/impl/uncomposited_view.hpp"
#include "platform/webview/viewer_surface.hpp"

namespace molvex_platform::webview {
namespace {

constexpr std::string_view kGtkShellLog = "molvex::ui";
// The one live shell. The constructor sets it and the destructor clears it, and the free functions
// and the scheme handler reach the shell only through it.
GtkShellImpl* g_instance = nullptr;

// Channels run 0..255 in Rgba and 0..1 in GdkRGBA; for example, 128 becomes about 0.502.
GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Paints the GtkWindow itself with a CSS rule at application priority, writing alpha as a fraction
// with three decimals (a = 64 gives 0.251). The style context keeps the provider, so the local
// reference is dropped.
void set_window_background(GtkWidget* window, Rgba c) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.r, c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

WindowRec* rec_of(gpointer data) { return static_cast<WindowRec*>(data); }

// Forwards the event to the window_event hook. The return value matters only for CloseRequested,
// where true makes on_delete stop the default close.
bool dispatch_event(WindowRec* rec, const WindowEvent& event) {
  const auto& hook = rec->shell->hooks().window_event;
  return hook ? hook(rec->label, event) : false;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return dispatch_event(rec_of(data), window_event::CloseRequested{}) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  WindowRec* rec = rec_of(data);
  GtkShellImpl* shell = rec->shell;
  // The label is copied before forget detaches the record from windows_.
  const std::string label = rec->label;
  shell->forget(rec);  // the label is free before the handler runs, so a new window may take it
  const auto& hook = shell->hooks().window_event;
  if (hook) hook(label, window_event::Destroyed{});
}

// Records this window as the last one focused, which app_show presents first.
gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  rec_of(data)->shell->note_focus(rec_of(data)->label);
  dispatch_event(rec_of(data), window_event::Focus{true});
  return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  dispatch_event(rec_of(data), window_event::Focus{false});
  return FALSE;
}
// Configure events come for resizes as well as moves, so the hook may receive the same position
// more than once.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  dispatch_event(rec_of(data), window_event::Moved{event->x, event->y});
  return FALSE;
}
// A window with the menu bar hands a key to its page first, as a browser does: a text field keeps its
// own keys (Ctrl+H, which would hide the window). WebKit sends a key the page left alone through
// the window again; that pass takes the window's usual course, accelerators first.
gboolean on_menu_window_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  WindowRec* rec = rec_of(data);
  GtkWindow* window = GTK_WINDOW(widget);
  // When another widget has focus, the key takes the window's usual path at once.
  if (gtk_window_get_focus(window) != GTK_WIDGET(rec->view)) return FALSE;
  // A key is identified by its time, keyval, hardware keycode and modifiers, which match when
  // WebKit sends the same event back.
  const KeySeen key{event->time, event->keyval, event->hardware_keycode, event->state};
  // This is the second pass: the page left the key alone, so returning FALSE lets the window's
  // default handling run, accelerators first.
  if (auto it = std::find(rec->keys_to_page.begin(), rec->keys_to_page.end(), key); it != rec->keys_to_page.end()) {
    rec->keys_to_page.erase(it);
    return FALSE;
  }
  // The queue is bounded at kKeysToPage entries. A key the page consumes is never sent back, so
  // the oldest entry is dropped to make room.
  if (rec->keys_to_page.size() >= WindowRec::kKeysToPage) rec->keys_to_page.pop_front();
  rec->keys_to_page.push_back(key);
  // This is the first pass: the key goes straight to the focused web view, skipping the window's
  // accelerators, and the view's result becomes this handler's.
  return gtk_window_propagate_key_event(window, event);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // The flag is kept from window-state events so that is_full_screen can answer without asking the
  // server.
  rec_of(data)->full_screen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// A navigation goes ahead only if navigation_allowed accepts its address. New-window requests are
// always refused and logged. Any other decision type keeps WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (navigation_allowed(uri ? uri : "")) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    log_new_window_refused(uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// window.open arrives here (links with a new-window target go through the policy decision above,
// and an ignored decision never reaches this): nothing opens.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  log_new_window_refused(uri ? uri : "");
  return nullptr;
}

// Only load start (reported as true) and load finish (reported as false) reach the hook; redirect
// and commit events are dropped.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  WindowRec* rec = rec_of(data);
  const auto& hook = rec->shell->hooks().page_load;
  if (!hook) return;
  if (event == WEBKIT_LOAD_STARTED) hook(rec->label, true);
  else if (event == WEBKIT_LOAD_FINISHED) hook(rec->label, false);
}

// A web process that crashed, or was ended for its memory, leaves every view it held blank: the main
// window, and the overlay bar whose notice and stop button the host's user must keep. Each view
// loads its page again, as a reload does (a viewer page then connects anew); at most three times a
// minute, so a page that brings its process down at once does not spin.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // A process that was ended through the API was ended on purpose, so the view is not reloaded.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  WindowRec* rec = rec_of(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "超出内存限制" : "崩溃";
  const auto now = std::chrono::steady_clock::now();
  // Reload times older than a minute are dropped first, so the cap of three counts over a sliding
  // minute. With reloads at 0 s, 20 s and 40 s, a crash at 50 s is refused. A crash at 61 s is
  // allowed, because the 0 s entry has aged out.
  std::erase_if(rec->reloads, [&](auto at) { return now - at > std::chrono::minutes(1); });
  if (rec->reloads.size() >= 3) {
    molvex_core::log::error(kGtkShellLog, "[main] 窗口 {} 的页面进程{}，一分钟内已重新载入三次，不再载入", rec->label, why);
    return;
  }
  rec->reloads.push_back(now);
  molvex_core::log::warn(kGtkShellLog, "[main] 窗口 {} 的页面进程{}，重新载入页面", rec->label, why);
  webkit_web_view_reload(view);
}

// The web view's file chooser, run here so that the shell learns which files the user picked: the
// native viewer may read those (and only those) itself. The dialog is what WebKit would show.
struct FileChoice {
  std::string label;
  // This is the reference taken in on_run_file_chooser; on_file_chosen releases it.
  WebKitFileChooserRequest* request;
};

// Runs once for the dialog's answer, whatever it is. Every path ends the WebKit request by
// selecting files or cancelling, then frees the choice and the dialog.
void on_file_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* choice = static_cast<FileChoice*>(data);
  std::vector<std::string> names;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) names.emplace_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
    molvex_core::log::info(kGtkShellLog, "[main] 窗口 {} 选中 {} 个文件", choice->label, names.size());
  }
  std::vector<std::filesystem::path> kept(names.begin(), names.end());
  GtkShellImpl* shell = gtk_shell_instance();
  // The files_chosen hook may narrow the list. An empty result cancels the request, just as a
  // dismissed dialog does.
  if (!kept.empty() && shell && shell->hooks().files_chosen) kept = shell->hooks().files_chosen(choice->label, kept);
  if (kept.empty()) {
    webkit_file_chooser_request_cancel(choice->request);
  } else {
    // A null-terminated array of C strings borrowed from kept, which lives until select_files
    // returns.
    std::vector<const gchar*> list;
    for (const auto& n : kept) list.push_back(n.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(choice->request, list.data());
  }
  g_object_unref(choice->request);
  delete choice;
  g_object_unref(dialog);
}

// Returning TRUE tells WebKit this handler has taken the request over, so WebKit shows no chooser
// of its own.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const bool many = webkit_file_chooser_request_get_select_multiple(request);
  // The dialog gets a parent only when the view sits in a real toplevel window; the reference from
  // _new is released in on_file_chosen.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("选择文件", GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), many);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), filter);
  auto* choice = new FileChoice{rec_of(data)->label, WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_chosen), choice);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

// Pages show no WebKit context menu of their own (the pages draw theirs).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// `related`, when given, is a view whose web process the new view joins.
WebKitWebView* make_view(WebKitWebContext* context, WebKitWebView* related, const WindowSpec& spec,
                         const ShellConfig& config) {
  // Both scripts are injected at document start into the top frame only, so the boot script and
  // the page interface exist before any script of the page.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string boot = boot_script(spec.kind_name, config.platform, config.app_name);
  const std::string iface = page_interface_script(spec.label);
  for (const std::string* source : {&boot, &iface}) {
    WebKitUserScript* script = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  // Developer tools are switched off for every view.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Let window.open reach the policy decision, which refuses and logs it (a blocked popup leaves no trace).
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A related view supplies the web context and shares its process, so web-context is passed only
  // when there is no related view.
  auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                      content, "settings", settings, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                      content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  return view;
}

}  // namespace

GtkShellImpl* gtk_shell_instance() { return g_instance; }

// The global instance is set first, so scheme requests and the free functions find this shell as
// soon as the context exists.
GtkShellImpl::GtkShellImpl(ShellConfig config) : config_(std::move(config)) {
  g_instance = this;
  // Website data and cache live in separate subdirectories of webview_data_dir.
  const std::string data = (config_.webview_data_dir / "data").string();
  const std::string cache = (config_.webview_data_dir / "cache").string();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_molvex_scheme(context_, this);
  // A failing icon only logs a warning; the shell is still built.
  if (!config_.icon_svg.empty()) {
    if (auto error = install_app_icon(config_.icon_svg)) {
      molvex_core::log::warn(kGtkShellLog, "[main] 程序图标不可用：{}", *error);
    }
  }
}

// Handlers are disconnected before each destroy, so on_destroy never runs for a record torn down
// here and forget never changes windows_ during this loop.
GtkShellImpl::~GtkShellImpl() {
  while (!windows_.empty()) {
    WindowRec* rec = windows_.begin()->second.get();
    note_window_alive(rec->label, false);
    g_signal_handlers_disconnect_by_data(rec->window, rec);
    g_signal_handlers_disconnect_by_data(rec->view, rec);
    gtk_widget_destroy(rec->window);
    windows_.erase(windows_.begin());
  }
  if (g_instance == this) g_instance = nullptr;
}

int GtkShellImpl::run() {
  // Once exiting_ is set, no main loop is entered and the stored exit code is returned at once.
  if (!exiting_) gtk_main();
  return exit_code_;
}

WindowRec* GtkShellImpl::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// A linear search over windows_. It returns null when the view belongs to no window of this shell,
// which handle_ipc answers with 403.
WindowRec* GtkShellImpl::find_view(WebKitWebView* view) {
  for (auto& [label, rec] : windows_) {
    if (rec->view == view) return rec.get();
  }
  return nullptr;
}

// Ignores a record that is no longer the one filed under its label, so a late destroy cannot
// remove a newer window that took the same label.
void GtkShellImpl::forget(WindowRec* rec) {
  auto it = windows_.find(rec->label);
  if (it == windows_.end() || it->second.get() != rec) return;
  // No more callbacks with this record; it is freed once the current emission is over.
  WindowRec* owned = it->second.release();
  note_window_alive(owned->label, false);
  menu_hidden_.erase(owned->label);
  g_signal_handlers_disconnect_by_data(owned->window, owned);
  g_signal_handlers_disconnect_by_data(owned->view, owned);
  windows_.erase(it);
  post_to_main([owned] { delete owned; });
}

std::optional<std::string> GtkShellImpl::create_window(const WindowSpec& spec) {
  // Runs on the main thread and waits for the result. A timeout comes back as an error text, and
  // nullopt from create_on_main means success.
  auto result = call_on_main<std::optional<std::string>>([this, spec] { return create_on_main(spec); });
  if (!result) return std::string("主线程没有响应");
  return *result;
}

std::optional<std::string> GtkShellImpl::create_on_main(const WindowSpec& spec) {
  if (exiting_) return std::string("程序正在退出");
  // Labels are unique: a window whose label is already taken is refused with an error text.
  if (find(spec.label)) return fmt::format("标签为 {} 的窗口已存在", spec.label);
  auto rec = std::make_unique<WindowRec>();
  rec->label = spec.label;
  rec->shell = this;
  // A window kept off the taskbar counts as a notice, and Hide Others leaves notices visible.
  rec->notice = spec.skip_taskbar;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = window;
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  // Minimum size hints are set only when either minimum is positive; 0×0 sets no hints at all.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.position) gtk_window_move(GTK_WINDOW(window), spec.position->first, spec.position->second);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
  if (spec.all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), spec.focused);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focused);
  set_window_background(window, spec.background);

  // Windows without a picture (the main window, the overlay bar) share one web process: each process
  // of its own holds some 80 MB of private memory, for pages of a few buttons. A viewer window keeps
  // its own, so that its page and picture never wait for another window's script.
  WebKitWebView* related = nullptr;
  // Only a window without a GL area shares a process, and it joins the first such window found. A
  // viewer window always gets a view straight from the context.
  if (!spec.gl_area) {
    for (const auto& [label, other] : windows_) {
      if (other->view && !other->gl_area) {
        related = other->view;
        break;
      }
    }
  }
  WebKitWebView* view = make_view(context_, related, spec, config_);
  rec->view = view;
  GdkRGBA page_background = to_gdk(spec.background);
  // A fully transparent page background lets the GL area underneath show through.
  if (spec.gl_area) page_background.alpha = 0;  // the native picture shows through
  webkit_web_view_set_background_color(view, &page_background);
  if (spec.gl_area && !gtk_has_gl()) show_through_uncomposited(view);

  GtkWidget* content = GTK_WIDGET(view);
  if (spec.gl_area) {
    // GtkWindow -> GtkOverlay { GtkGLArea (hidden until a native session), transparent web view }.
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* gl = gtk_gl_area_new();
    rec->gl_area = gl;
    // no_show_all keeps the gtk_widget_show_all(content) call below from showing the GL area.
    gtk_widget_set_no_show_all(gl, TRUE);
    gtk_container_add(GTK_CONTAINER(overlay), gl);
    gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_FILL);
    gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view));
    content = overlay;
  }
  if (spec.menu_bar && !menu_.empty()) {
    // Only windows that carry the menu bar get the key filter that hands keys to the page first.
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_menu_window_key), rec.get());
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(accel, rec.get()), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
    // The window holds the accel group after gtk_window_add_accel_group, so the local reference is
    // released.
    g_object_unref(accel);
    content = box;
  }
  gtk_container_add(GTK_CONTAINER(window), content);

  WindowRec* r = rec.get();
  // Every handler receives the raw record pointer. forget and the destructor disconnect handlers
  // by that same pointer before the record is freed.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), r);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), r);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), r);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), r);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), r);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), r);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), r);
  g_signal_connect(view, "create", G_CALLBACK(on_create), r);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), r);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), r);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), r);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), r);
  watch_file_drops(r);
  // The record is filed and marked alive only after all handlers are connected; from here on,
  // find(label) returns it.
  windows_.emplace(spec.label, std::move(rec));
  note_window_alive(spec.label, true);

  const std::string uri = "molvex://localhost/" + spec.page;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(content);
  // Realizing the window without showing it creates its GDK window, so a window created hidden
  // already has one.
  gtk_widget_realize(window);
  if (spec.visible) gtk_widget_show(window);
  // The page gets keyboard focus only in a window that is both visible and focused.
  if (spec.focused && spec.visible) gtk_widget_grab_focus(GTK_WIDGET(view));
  return std::nullopt;
}

bool GtkShellImpl::has_window(const std::string& label) {
  return call_on_main<bool>([this, label] { return find(label) != nullptr; }).value_or(false);
}

void GtkShellImpl::emit(const std::string& label, const std::string& event, const Json& payload) {
  // The event name and payload are serialized as JSON with invalid UTF-8 replaced. The guard makes
  // a page without __molvexShell ignore the event.
  const std::string script = fmt::format(
      "window.__molvexShell&&window.__molvexShell.__emit({},{});",
      Json(event).dump(-1, ' ', false, Json::error_handler_t::replace),
      payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  auto task = [this, label, script] {
    WindowRec* rec = find(label);
    if (!rec) return;
    // No callback is passed, so nothing here learns whether the page's handler failed.
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  };
  if (on_main_thread()) task();
  else post_to_main(std::move(task));
}

// done always runs on the main thread: at once if the window is gone, otherwise when WebKit
// answers the empty script, whether it succeeded or not.
void GtkShellImpl::after_emitted(const std::string& label, std::function<void()> done) {
  auto task = [this, label, done = std::move(done)] {
    WindowRec* rec = find(label);
    if (!rec) {
      done();
      return;
    }
    // A page runs scripts in the order they were sent: the answer to this empty one means every
    // event emitted before it has run.
    auto* held = new std::function<void()>(done);
    webkit_web_view_evaluate_javascript(
        rec->view, "void 0", -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> finished(static_cast<std::function<void()>*>(data));
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
            g_object_unref(value);
          if (error) g_error_free(error);
          (*finished)();
        },
        held);
  };
  if (on_main_thread()) task();
  else post_to_main(std::move(task));
}

void GtkShellImpl::window_op(const std::string& label, WindowOp op) {
  auto task = [this, label, op] {
    WindowRec* rec = find(label);
    if (!rec) return;
    GtkWindow* w = GTK_WINDOW(rec->window);
    // An explicit show or hide by the program takes the window out of the set that Show All
    // restores.
    if (op == WindowOp::show || op == WindowOp::hide) menu_hidden_.erase(label);  // the program decided
    switch (op) {
      case WindowOp::show: gtk_widget_show(rec->window); break;
      case WindowOp::hide: gtk_widget_hide(rec->window); break;
      case WindowOp::focus: gtk_window_present(w); gtk_widget_grab_focus(GTK_WIDGET(rec->view)); break;
      case WindowOp::unminimize: gtk_window_deiconify(w); break;
      case WindowOp::close_request: gtk_window_close(w); break;
      case WindowOp::destroy: gtk_widget_destroy(rec->window); break;
    }
  };
  // Close and destroy are always deferred to a later main-loop turn, even when called on the main
  // thread; the other operations run at once there.
  if (on_main_thread() && op != WindowOp::close_request && op != WindowOp::destroy) task();
  else post_to_main(std::move(task));
}

void GtkShellImpl::set_title(const std::string& label, const std::string& title) {
  post_to_main([this, label, title] {
    if (WindowRec* rec = find(label)) gtk_window_set_title(GTK_WINDOW(rec->window), title.c_str());
  });
}

void GtkShellImpl::set_full_screen(const std::string& label, bool on) {
  post_to_main([this, label, on] {
    WindowRec* rec = find(label);
    if (!rec) return;
    if (on) gtk_window_fullscreen(GTK_WINDOW(rec->window));
    else gtk_window_unfullscreen(GTK_WINDOW(rec->window));
  });
}

// Reads the flag kept by on_window_state. It gives false for an unknown label or when the main
// thread does not answer.
bool GtkShellImpl::is_full_screen(const std::string& label) {
  return call_on_main<bool>([this, label] {
           WindowRec* rec = find(label);
           return rec && rec->full_screen;
         }).value_or(false);
}

// answered receives true only for the yes button; no, closing the dialog or any other response
// gives false. A parent label with no window leaves the dialog without a parent.
void GtkShellImpl::show_dialog(DialogSpec spec, std::function<void(bool yes)> answered) {
  post_to_main([this, spec = std::move(spec), answered = std::move(answered)]() mutable {
    GtkWindow* parent = nullptr;
    if (spec.parent_label) {
      if (WindowRec* rec = find(*spec.parent_label)) parent = GTK_WINDOW(rec->window);
    }
    // The message goes in as an argument of "%s": peer names are never a format or markup.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               spec.kind == DialogKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.no_text.c_str(), GTK_RESPONSE_NO);
    GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.yes_text.c_str(), GTK_RESPONSE_YES);
    gtk_button_set_use_underline(GTK_BUTTON(no), FALSE);
    gtk_button_set_use_underline(GTK_BUTTON(yes), FALSE);
    // The dialog is not modal, so the program's other windows stay usable while it is open.
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    auto* callback = new std::function<void(bool)>(std::move(answered));
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            auto* cb = static_cast<std::function<void(bool)>*>(data);
                            // The callback is moved out and cleared, so it runs at most once. The
                            // closure's notifier then deletes the emptied holder.
                            auto fn = std::move(*cb);
                            *cb = nullptr;
                            gtk_widget_destroy(GTK_WIDGET(d));
                            if (fn) fn(response == GTK_RESPONSE_YES);
                          }),
                          callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void GtkShellImpl::run_on_main(std::function<void()> task) { post_to_main(std::move(task)); }

void GtkShellImpl::app_show() {
  post_to_main([this] {
    // Falls back to the window labelled main when the last focused window is gone or no window has
    // had focus yet.
    WindowRec* rec = find(last_focused_);
    if (!rec) rec = find("main");
    if (rec) gtk_window_present(GTK_WINDOW(rec->window));
  });
}

void GtkShellImpl::exit(int code) {
  post_to_main([this, code] {
    // Only the first exit counts; the code of any later call is ignored.
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    gtk_main_quit();
  });
}

void GtkShellImpl::menu_hide(WindowRec* rec) {
  if (!gtk_widget_get_visible(rec->window)) return;
  // When can_hide reports that nothing could show the window again, the window is minimized
  // instead of hidden.
  if (hooks_.can_hide && !hooks_.can_hide()) {
    // Nothing could show it again: it stays in reach, on the taskbar.
    gtk_window_iconify(GTK_WINDOW(rec->window));
    return;
  }
  menu_hidden_.insert(rec->label);
  gtk_widget_hide(rec->window);
}

void GtkShellImpl::menu_hide_others(WindowRec* rec) {
  for (auto& [label, other] : windows_) {
    // Skips the asking window, notices and windows already hidden, so Show All brings back only
    // what was hidden here.
    if (other.get() == rec || other->notice || !gtk_widget_get_visible(other->window)) continue;
    menu_hidden_.insert(label);
    gtk_widget_hide(other->window);
  }
}

void GtkShellImpl::menu_show_all(WindowRec* rec) {
  // The set is emptied in one step, and labels whose windows no longer exist are skipped.
  for (const std::string& label : std::exchange(menu_hidden_, {})) {
    if (WindowRec* hidden = find(label)) gtk_widget_show(hidden->window);
  }
  gtk_window_present(GTK_WINDOW(rec->window));
}

void GtkShellImpl::start_drag(WindowRec* rec) {
  GdkDisplay* display = gtk_widget_get_display(rec->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Starts a window-manager move as though button 1 had been pressed at the pointer's current root
  // position.
  gtk_window_begin_move_drag(GTK_WINDOW(rec->window), 1, x, y, GDK_CURRENT_TIME);
}

// Returns null when there is no shell, no window with this label, or a window created without a GL
// area.
GtkGLArea* viewer_gl_area(const std::string& label) {
  GtkShellImpl* shell = gtk_shell_instance();
  WindowRec* rec = shell ? shell->find(label) : nullptr;
  return rec && rec->gl_area ? GTK_GL_AREA(rec->gl_area) : nullptr;
}

GtkWidget* viewer_web_view(const std::string& label) {
  GtkShellImpl* shell = gtk_shell_instance();
  WindowRec* rec = shell ? shell->find(label) : nullptr;
  return rec ? GTK_WIDGET(rec->view) : nullptr;
}

GtkWindow* viewer_window(const std::string& label) {
  GtkShellImpl* shell = gtk_shell_instance();
  WindowRec* rec = shell ? shell->find(label) : nullptr;
  return rec ? GTK_WINDOW(rec->window) : nullptr;
}

std::shared_ptr<GtkShell> make_gtk_shell(ShellConfig config, int* argc, char*** argv) {
  // Returns null when GTK cannot be initialized. Otherwise the calling thread is marked as the
  // main thread before the shell is built.
  if (!gtk_init_check(argc, argv)) return nullptr;
  mark_main_thread();
  return std::make_shared<GtkShellImpl>(std::move(config));
}

}  // namespace molvex_platform::webview
