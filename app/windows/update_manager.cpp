/*
 * Checks a JSON manifest for a newer version and keeps track of what to offer. read_manifest turns
 * a fetched body into an UpdateInfo. check_for_update fetches through an UpdateEnv and compares
 * the result with the skipped version in the core's config. It records the outcome in UpdateMgr's
 * last and pending under its mutex and emits the payload to the main window. The registered page
 * commands read pending, store a skipped version, or open last's address. start_update_manager
 * registers UpdateMgr before starting the timer chain, whose checks are posted to the waiting
 * executor because a fetch blocks its thread.
 */
#include "app/windows/update_manager.hpp"

#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/app_setup.hpp"
#include "app/identity.hpp"
#include "core/base/json_read.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/config_store.hpp"
#include "core/settings_ops.hpp"
#include "platform/webview/desktop.hpp"
#include "signal/http_get.hpp"

namespace molvex_app {
namespace {

namespace asio = boost::asio;
using molvex_core::CoreLock;
using molvex_core::UpdateInfo;
using molvex_signal::unexpected;
using OJson = nlohmann::ordered_json;

// Log channel for every update message in this file.
constexpr std::string_view kLogUpdate = "molvex::update";
constexpr std::string_view kBadFormat = "版本信息格式不对";
// Counted in code points by first_chars, not in bytes.
constexpr std::size_t kMaxDateChars = 32;
// Counted in bytes by app_skip_update, unlike the date limit.
constexpr std::size_t kMaxSkipBytes = 32;

const OJson* member(const OJson& object, std::string_view key) { return molvex_core::json_member(object, key); }

// The version without blanks and one leading "v" or "V".
std::string bare_version(std::string_view text) {
  std::string v = molvex_core::trim_unicode_whitespace(text);
  // Only one prefix letter is removed: "vv1.0" becomes "v1.0", which parse_version then has to
  // accept or reject.
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.erase(0, 1);
  return v;
}

// `key` of `cv`, else of the whole document, localised for "zh"; an address the check accepts.
std::optional<std::string> page_address(const OJson* object) {
  // A missing member gives no address, so read_manifest can fall back from cv to the document and
  // then to kProductPage.
  if (!object) return std::nullopt;
  auto localised = molvex_core::pick_localized(*object, "zh");
  // A localised value that is not a string, such as a number or an object, counts as absent.
  if (!localised || !localised->is_string()) return std::nullopt;
  return molvex_core::update_validate_download_url(localised->get_ref<const std::string&>());
}

// Returns at most n code points of text. pos advances by whatever next_code_point consumes, so the
// cut falls where the last step ended. For example, "abcé" with n = 3 gives "abc".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0, count = 0;
  // Empty text or n = 0 leaves pos at 0 and returns an empty string.
  while (pos < text.size() && count < n) {
    molvex_core::next_code_point(text, pos);
    ++count;
  }
  return std::string(text.substr(0, pos));
}

// Builds the "app:update" payload that is emitted and returned.
Json payload(UpdateStatus status, bool manual, std::string_view current, const std::optional<UpdateInfo>& info) {
  Json p = Json::object();
  p["status"] = update_status_name(status);
  p["manual"] = manual;
  p["current"] = current;
  // Info is attached only to available and skipped. A latest result carries null even though
  // read_manifest produced an UpdateInfo.
  const bool with_info = info && (status == UpdateStatus::available || status == UpdateStatus::skipped);
  p["info"] = with_info ? Json(molvex_core::update_info_to_json(*info)) : Json(nullptr);
  return p;
}

}  // namespace

// Gives the lowercase name the page receives in the payload's "status".
std::string_view update_status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::available: return "available";
    case UpdateStatus::latest: return "latest";
    case UpdateStatus::skipped: return "skipped";
    case UpdateStatus::error: return "error";
  }
  // Reached only for a value outside the four enumerators.
  return "error";
}

// The architecture suffix is chosen at compile time: arm64 on aarch64 builds and x64 on every
// other build.
std::string update_platform_key() {
#if defined(__aarch64__)
  return std::string(kOsName) + "-arm64";
#else
  return std::string(kOsName) + "-x64";
#endif
}

// A null or all-blank variable falls back to the built-in address. For example, "  " trims to
// empty and gives kBuiltinManifestUrl.
std::string update_manifest_url(const char* env_value) {
  if (env_value) {
    std::string url = molvex_core::trim_unicode_whitespace(env_value);
    if (!url.empty()) return url;
  }
  return std::string(kBuiltinManifestUrl);
}

void log_manifest_override(const char* env_value) {
  // A variable set to exactly the built-in address is not logged, because only a differing address
  // counts as an override.
  if (auto url = update_manifest_url(env_value); url != kBuiltinManifestUrl) {
    molvex_core::log::info(kLogUpdate, "[update] 版本信息地址由环境变量 MOLVEX_UPDATE_URL 指定：{}", url);
  }
}

// Returns a failure text when the body is not JSON, when slug is not the expected name, or when
// parts.cv.version is not a string. It also fails when either version does not parse. The optional
// fields then fall back in turn: notes and page come from cv, else from the document.
ManifestRead read_manifest(std::string_view body, std::string_view current, std::string_view platform_key) {
  auto parsed = molvex_core::json_read(body);
  if (!parsed) return unexpected(fmt::format("版本信息不是 JSON：{}", molvex_core::json_read_error(body)));
  const OJson& doc = *parsed;
  const OJson* slug = member(doc, "slug");
  const OJson* parts = member(doc, "parts");
  const OJson* cv = parts ? member(*parts, "cv") : nullptr;
  const OJson* version = cv && cv->is_object() ? member(*cv, "version") : nullptr;
  // cv and version are looked up before these checks, so every pointer is tested here before it is
  // dereferenced.
  if (!doc.is_object() || !slug || *slug != "molvex" || !parts || !parts->is_object() || !cv || !cv->is_object() || !version ||
      !version->is_string()) {
    return unexpected(std::string(kBadFormat));
  }
  UpdateInfo info;
  info.version = bare_version(version->get_ref<const std::string&>());
  info.current = std::string(current);
  auto theirs = molvex_core::parse_version(info.version);
  auto ours = molvex_core::parse_version(current);
  // A manifest version that does not parse is treated as a bad format, just like a missing field.
  if (!theirs || !ours) return unexpected(std::string(kBadFormat));
  // The manifest counts as newer only when it is strictly greater. With current "0.2.3", a
  // manifest "v0.2.3" becomes "0.2.3" and is not newer.
  info.newer = molvex_core::compare_versions(*theirs, *ours) > 0;

  const OJson* notes = member(*cv, "notes");
  if (!notes) notes = member(doc, "notes");
  if (notes) {
    // Notes are kept only when the localised value is an array. Any other shape leaves info.notes
    // at its default.
    if (auto localised = molvex_core::pick_localized(*notes, "zh"); localised && localised->is_array()) {
      info.notes = molvex_core::update_note_lines(*localised);
    }
  }
  auto page = page_address(member(*cv, "page"));
  if (!page) page = page_address(member(doc, "page"));
  // kProductPage is used when neither cv nor the document has an address that passes validation.
  info.page = page ? *page : std::string(kProductPage);
  // Downloads are read only from cv and keyed by the platform key, for example "linux-x64". A
  // missing or rejected entry leaves download unset, so opening falls back to the page.
  if (const OJson* downloads = member(*cv, "downloads"); downloads && downloads->is_object()) {
    if (const OJson* d = member(*downloads, platform_key); d && d->is_string()) {
      info.download = molvex_core::update_validate_download_url(d->get_ref<const std::string&>());
    }
  }
  if (const OJson* date = member(doc, "date"); date && date->is_string()) {
    // Truncates the manifest's date to 32 code points.
    info.date = first_chars(date->get_ref<const std::string&>(), kMaxDateChars);
  }
  return info;
}

namespace {

using FetchResult = molvex_signal::Expected<std::string, std::string>;

// A free coroutine: its arguments live in its own frame (a capturing lambda's would not).
asio::awaitable<void> fetch_into(std::string url, std::shared_ptr<std::promise<FetchResult>> promise) {
  // Blocks nothing: the coroutine suspends on the executor until http_get answers, with the body
  // capped at kMaxManifestBytes.
  FetchResult r = co_await molvex_signal::http_get(std::move(url), kMaxManifestBytes);
  // Answers the promise, which the caller may have stopped waiting on after its deadline.
  promise->set_value(std::move(r));
}

}  // namespace

// The returned function blocks its calling thread for up to deadline, while the request runs as a
// coroutine on executor.
std::function<FetchResult(const std::string&)> deadline_fetch(asio::any_io_executor executor,
                                                              std::chrono::milliseconds deadline) {
  return [executor, deadline](const std::string& url) -> FetchResult {
    // The promise is shared by the coroutine and the completion handler, so whichever runs later
    // still has it after the waiting caller has returned.
    auto promise = std::make_shared<std::promise<FetchResult>>();
    auto future = promise->get_future();
    // The completion handler answers only when the coroutine threw. A promise that was already set
    // raises future_error, which is swallowed.
    asio::co_spawn(executor, fetch_into(url, promise), [promise](std::exception_ptr e) {
      if (!e) return;
      try {
        promise->set_value(FetchResult(unexpected(std::string("请求出错"))));
      } catch (const std::future_error&) { /* already answered */ }
    });
    // On timeout the request is left to finish by itself. Its later set_value goes into the
    // promise that the shared_ptr keeps alive.
    if (future.wait_for(deadline) != std::future_status::ready) return FetchResult(unexpected(std::string("超时")));
    return future.get();
  };
}

// Fetch and parse failures leave mgr unchanged and produce status error. The payload is returned
// in every case.
Json check_for_update(const molvex_core::Core& core, UpdateMgr& mgr, const UpdateEnv& env, bool manual) {
  const std::string url = env.manifest_url();
  // A placeholder value that is overwritten on both branches below.
  ManifestRead read = unexpected(std::string("超时"));
  if (auto body = env.fetch(url)) read = read_manifest(*body, env.current, env.platform_key);
  else read = unexpected(body.error());

  std::string skip;
  {
    // The skip version is copied under the core lock and the lock is released before mgr.mutex is
    // taken, so the two locks are never held together here.
    CoreLock lock(core);
    skip = lock->store.config.update_skip_version;
  }
  UpdateStatus status = UpdateStatus::error;
  std::optional<UpdateInfo> info;
  if (!read) {
    molvex_core::log::info(kLogUpdate, "[update] 检查失败：{}", read.error());
  } else {
    info = std::move(read.value());
    molvex_core::log::info(kLogUpdate, "[update] 当前 {}，最新 {}{}", env.current, info->version,
                           info->newer ? "（有新版本）" : "");
    std::lock_guard guard(mgr.mutex);
    // When the manifest is not newer, both slots are cleared, so app_get_update returns null and
    // opening falls back to the product page.
    if (!info->newer) {
      mgr.last.reset();
      mgr.pending.reset();
      status = UpdateStatus::latest;
    } else if (manual || info->version != skip) {
      mgr.last = info;
      mgr.pending = info;
      status = UpdateStatus::available;
    } else {
      // last keeps the skipped version so that app_open_update still has its addresses, while
      // pending stays empty so nothing is offered.
      mgr.last = info;
      mgr.pending.reset();
      status = UpdateStatus::skipped;
    }
  }
  Json p = payload(status, manual, env.current, info);
  // Automatic checks emit only offers. A manual check always emits, including latest and error, so
  // the user sees an answer.
  if ((status == UpdateStatus::available || manual) && env.emit_to_main) env.emit_to_main(p);
  return p;
}

CommandResult app_get_update(UpdateMgr& mgr) {
  std::lock_guard guard(mgr.mutex);
  // No pending offer, because none was found, it was skipped or it was cleared by a later check,
  // returns null rather than a failure.
  if (!mgr.pending) return CommandResult::null();
  return CommandResult::value_of(Json(molvex_core::update_info_to_json(*mgr.pending)));
}

CommandResult app_skip_update(const molvex_core::Core& core, UpdateMgr& mgr, const Json* v) {
  // Accepts only a string of at most 32 bytes that parse_version accepts. Anything else is
  // rejected before the config is touched.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().size() > kMaxSkipBytes ||
      !molvex_core::parse_version(v->get_ref<const std::string&>())) {
    return CommandResult::fail("版本号无效");
  }
  const std::string version = v->get<std::string>();
  {
    CoreLock lock(core);
    lock->store.config.update_skip_version = version;
    (void)molvex_core::store_save_config(lock->store);
  }
  {
    std::lock_guard guard(mgr.mutex);
    // Clears the offer only when it is exactly this version. last is kept so that the open
    // commands keep working.
    if (mgr.pending && mgr.pending->version == version) mgr.pending.reset();
  }
  molvex_core::log::info(kLogCommands, "[update] 跳过版本 {}", version);
  return CommandResult::null();
}

CommandResult app_open_update(UpdateMgr& mgr, const UpdateEnv& env, const Json* v) {
  // Only the two literal arguments are accepted.
  if (!v || !v->is_string() || (*v != "download" && *v != "page")) return CommandResult::fail(molvex_core::kArgError);
  const bool download = *v == "download";
  std::string address;
  {
    std::lock_guard guard(mgr.mutex);
    // With no newer version on record, both buttons open the product page.
    if (!mgr.last) address = std::string(kProductPage);
    else if (download && mgr.last->download) address = *mgr.last->download;
    else address = mgr.last->page;
  }
  molvex_core::log::info(kLogCommands, "[update] 打开{} {}", download ? "下载" : "更新内容", address);
  // A failed open is logged, but the command still returns null.
  if (auto error = env.open_uri(address)) molvex_core::log::warn(kLogCommands, "[update] 打开链接失败 {}", *error);
  return CommandResult::null();
}

UpdateEnv program_update_env(const AppHandle& app) {
  UpdateEnv env;
  // Reads the environment variable on every check, so a changed value takes effect from the next
  // check.
  env.manifest_url = [] { return update_manifest_url(std::getenv("MOLVEX_UPDATE_URL")); };
  env.fetch = deadline_fetch(app->executor, kManifestDeadline);
  std::weak_ptr<App> weak = app;
  // Holds only a weak pointer, so an emit after the app is gone does nothing.
  env.emit_to_main = [weak](const Json& p) {
    if (auto a = weak.lock()) a->shell->emit("main", "app:update", p);
  };
  env.open_uri = [](const std::string& uri) { return molvex_platform::webview::open_with_system(uri); };
  return env;
}

namespace {

// The automatic schedule: 15 s after start, then every 12 hours from the end of one cycle.
void schedule_auto_check(std::weak_ptr<App> weak, std::chrono::seconds delay) {
  // The chain ends once the app has been destroyed.
  auto app = weak.lock();
  if (!app) return;
  // The handler captures the timer's shared_ptr, which keeps the timer alive until it fires.
  auto timer = std::make_shared<asio::steady_timer>(app->executor, delay);
  timer->async_wait([weak, timer](const boost::system::error_code& ec) {
    // Any wait error, such as a cancelled timer, ends the chain without rescheduling.
    if (ec) return;
    auto a = weak.lock();
    if (!a) return;
    bool enabled = false;
    {
      CoreLock lock(a->core);
      // The setting is read at each firing, so turning automatic checks off skips the cycles but
      // does not stop the timer chain.
      enabled = lock->store.config.update_auto_check;
    }
    if (auto mgr = app_state<UpdateMgr>(a); mgr && enabled) {
      // The fetch waits on the network for up to its deadline: not on the runtime.
      asio::post(waiting_executor(*a), [weak, mgr] {
        if (auto app_now = weak.lock()) (void)check_for_update(app_now->core, *mgr, program_update_env(app_now), false);
      });
    }
    // The next wait is armed as soon as this one fires, after the check has been posted, whether
    // or not it ran.
    schedule_auto_check(weak, kAutoCheckInterval);
  });
}

// Returns null when UpdateMgr was never registered. Each command then answers kNoManager.
UpdateMgr* mgr_of(const CommandCall& c) {
  auto mgr = app_state<UpdateMgr>(c.app);
  return mgr.get();
}

const CommandResult kNoManager = CommandResult::fail("缺少状态 mgr");

const bool kUpdateManagerRegistered = register_commands({
    {"app_get_update", WindowKind::app, CommandMode::sync, {},
     [](const CommandCall& c) { return mgr_of(c) ? app_get_update(*mgr_of(c)) : kNoManager; }},
    {"app_check_update", WindowKind::app, CommandMode::async, {},
     [](const CommandCall& c) {
       UpdateMgr* mgr = mgr_of(c);
       if (!mgr) return kNoManager;
       // A page-requested check is manual. It runs in async mode because the fetch blocks for up
       // to kManifestDeadline.
       return CommandResult::value_of(check_for_update(c.app->core, *mgr, program_update_env(c.app), true));
     }},
    {"app_skip_update", WindowKind::app, CommandMode::sync, {{"v"}},
     [](const CommandCall& c) { return mgr_of(c) ? app_skip_update(c.app->core, *mgr_of(c), c.arg("v")) : kNoManager; }},
    {"app_open_update", WindowKind::app, CommandMode::sync, {{"v"}},
     [](const CommandCall& c) {
       return mgr_of(c) ? app_open_update(*mgr_of(c), program_update_env(c.app), c.arg("v")) : kNoManager;
     }},
});

}  // namespace

void start_update_manager(const AppHandle& app) {
  // Registers the state before the first timer is armed, so that app_state<UpdateMgr> finds it
  // when the timer fires.
  app->states.manage(std::make_shared<UpdateMgr>());
  log_manifest_override(std::getenv("MOLVEX_UPDATE_URL"));
  schedule_auto_check(app, kFirstAutoCheck);
}

void update_manual_check_task(const AppHandle& app) {
  std::weak_ptr<App> weak = app;
  // Posted to the waiting executor because the fetch blocks. A manual check emits its payload
  // itself, so the returned copy is not needed.
  asio::post(waiting_executor(*app), [weak] {
    auto a = weak.lock();
    if (!a) return;
    if (auto mgr = app_state<UpdateMgr>(a)) (void)check_for_update(a->core, *mgr, program_update_env(a), true);
  });
}

}  // namespace molvex_app
