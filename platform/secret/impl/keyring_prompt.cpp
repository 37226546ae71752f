#include "keyring_prompt.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <string>

#include "core/base/log.hpp"
#include "prompter_windows.hpp"

namespace molvex_platform::secret {
namespace {

namespace log = molvex_core::log;

constexpr std::string_view kLogTarget = "molvex_core::vault::prompt";
constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPrompterName = "org.gnome.keyring.SystemPrompter";
constexpr const char* kNewKeyringLabel = "默认密钥环";
constexpr int kCallTimeoutMs = 10000;
// After a close request the service gets this long to report the prompt closed, then Dismiss, and as
// long again before we stop waiting.
constexpr auto kCloseGrace = std::chrono::seconds(3);
constexpr int kNoService = -1;

StoreError error_of(GError* error) {
  StoreError out{error ? error->code : kNoService, error && error->message ? error->message : ""};
  if (error) g_error_free(error);
  return out;
}

// The thread's own main context, for the prompt's signals; popped and freed on the way out.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    // Sources still attached (the signal subscription's last callbacks) are freed with it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
               const char* reply_type, GError** error) {
  return g_dbus_connection_call_sync(bus, kService, path, interface, method, args,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kCallTimeoutMs, nullptr, error);
}

// The prompt that opens the default keyring or makes one; "/" when none is needed.
std::variant<std::string, StoreError> begin_prompt(GDBusConnection* bus, bool create) {
  GError* error = nullptr;
  GVariant* alias = call(bus, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)", &error);
  if (!alias) return error_of(error);
  const gchar* collection = nullptr;
  g_variant_get(alias, "(&o)", &collection);
  const std::string path = collection;
  g_variant_unref(alias);

  GVariant* reply = nullptr;
  const gchar* prompt = nullptr;
  if (path == "/") {
    if (!create) return std::string("/");
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(kNewKeyringLabel));
    reply = call(bus, kServicePath, kServiceInterface, "CreateCollection",
                 g_variant_new("(a{sv}s)", &properties, "default"), "(oo)", &error);
    if (!reply) return error_of(error);
    g_variant_get(reply, "(&o&o)", nullptr, &prompt);
  } else {
    const gchar* paths[] = {path.c_str()};
    reply = call(bus, kServicePath, kServiceInterface, "Unlock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)),
                 "(aoo)", &error);
    if (!reply) return error_of(error);
    g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
  }
  std::string out = prompt;
  g_variant_unref(reply);
  return out;
}

// What the signal handlers and the cancel hook tell the waiting loop.
struct Progress {
  std::atomic<bool> withdraw{false};
  bool completed = false;
  bool dismissed = false;
  bool vanished = false;
};

void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                  gpointer data) {
  auto* progress = static_cast<Progress*>(data);
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
    gboolean dismissed = TRUE;
    g_variant_get(parameters, "(bv)", &dismissed, nullptr);
    progress->dismissed = dismissed;
  } else {
    progress->dismissed = true;
  }
  progress->completed = true;
}

void on_vanished(GDBusConnection*, const gchar*, gpointer data) { static_cast<Progress*>(data)->vanished = true; }

// Asks the system prompter's windows to close; false when there is no such prompter or window.
bool close_prompter_windows(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetConnectionUnixProcessID", g_variant_new("(s)", kPrompterName),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return close_windows_of_process(static_cast<pid_t>(pid)) > 0;
}

// Runs the thread's loop until the prompt is answered or gone. A withdrawal first asks the prompter's
// windows to close (again and again for a while, as the prompter may still be starting), then falls
// back to Dismiss, and finally stops waiting.
void wait_for_answer(GDBusConnection* bus, const std::string& prompt, GMainContext* ctx, Progress& progress) {
  enum class Step { waiting, closing, dismissing } step = Step::waiting;
  bool close_sent = false;
  auto step_until = std::chrono::steady_clock::now();
  // Wakes the loop now and then, so that the close steps keep to their time.
  GSource* tick = g_timeout_source_new(100);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, ctx);
  while (!progress.completed && !progress.vanished) {
    const auto now = std::chrono::steady_clock::now();
    if (progress.withdraw && step == Step::waiting) {
      step = Step::closing;
      step_until = now + kCloseGrace;
    }
    if (step == Step::closing && !close_sent) close_sent = close_prompter_windows(bus);
    if (step == Step::closing && now >= step_until) {
      log::warn(kLogTarget, "[vault] 系统密钥环窗口未关闭，改为撤销询问");
      step = Step::dismissing;
      step_until = now + kCloseGrace;
      GError* error = nullptr;
      GVariant* dismissed = call(bus, prompt.c_str(), kPromptInterface, "Dismiss", nullptr, nullptr, &error);
      if (dismissed) g_variant_unref(dismissed);
      g_clear_error(&error);
    } else if (step == Step::dismissing && now >= step_until) {
      log::warn(kLogTarget, "[vault] 系统密钥环没有回应撤销，不再等待");
      break;
    }
    g_main_context_iteration(ctx, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
}

}  // namespace

PromptResult run_keyring_prompt(bool create, PromptCancel& cancel) {
  ThreadContext context;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return error_of(error);

  auto begun = begin_prompt(bus, create);
  if (auto* failure = std::get_if<StoreError>(&begun)) {
    g_object_unref(bus);
    return *failure;
  }
  const std::string prompt = std::get<std::string>(begun);
  if (prompt == "/") {
    g_object_unref(bus);
    return PromptEnd::done;
  }

  Progress progress;
  const guint subscription = g_dbus_connection_signal_subscribe(bus, kService, kPromptInterface, "Completed", prompt.c_str(),
                                                                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_completed, &progress, nullptr);
  const guint watch = g_bus_watch_name_on_connection(bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_vanished,
                                                     &progress, nullptr);
  GMainContext* ctx = context.get();
  g_main_context_ref(ctx);
  cancel.on_cancel([&progress, ctx] {
    progress.withdraw = true;
    g_main_context_wakeup(ctx);
  });

  PromptResult result = PromptEnd::withdrawn;
  // Withdrawn before it was shown: nothing to close.
  GVariant* shown = progress.withdraw ? nullptr
                                      : call(bus, prompt.c_str(), kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr, &error);
  if (!shown && !progress.withdraw) {
    result = error_of(error);
  } else if (shown) {
    g_variant_unref(shown);
    wait_for_answer(bus, prompt, ctx, progress);
    if (progress.completed && !progress.dismissed) {
      result = PromptEnd::done;
    } else if (progress.withdraw) {
      result = PromptEnd::withdrawn;
    } else if (progress.completed) {
      result = PromptEnd::refused;
    } else {
      result = StoreError{kNoService, "系统密钥环服务已退出"};
    }
  }
  // Whatever comes after this point no longer reaches the loop.
  cancel.on_cancel({});
  g_main_context_unref(ctx);
  g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  return result;
}

}  // namespace molvex_platform::secret
