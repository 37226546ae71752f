// The viewer's video choices on ctrl: "client" (a phone caps the quality), "quality" (another
// preset) and "switch-display" (capture another display). The handlers only note the choice;
// apply_video_requests acts on the newest once nothing else waits (video_requests.hpp).
#include <algorithm>
#include <utility>

#include "core/base/log.hpp"
#include "host/rate/abr_step.hpp"
#include "host/session/blocking.hpp"
#include "host/video/capture_control.hpp"
#include "host/ctrl/ctrl_table.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {

namespace {

constexpr std::string_view kVideoHandlersLog = "molvex_host::ctrl";

// Only the first "mobile": true counts; false, a non-boolean or a repeat change nothing. The cap
// is queued only when no preset waits and it differs from the current one.
boost::asio::awaitable<void> on_client(HostSession& s, const Json& m) {
  auto mobile = m.find("mobile");
  if (mobile == m.end() || !mobile->is_boolean() || !mobile->get<bool>() || s.mobile_controller) co_return;
  s.mobile_controller = true;
  QualityPreset capped = cap_for_mobile(s.preset);
  molvex_core::log::info(kVideoHandlersLog, "[host] 控制端是手机：上限 {}px {} {}fps", capped.max_width,
                         format_bitrate(capped.bitrate), capped.fps);
  // A preset still waiting is capped when it is applied.
  if (!s.video_requests.quality && quality_preset_differs(capped, s.preset)) s.video_requests.quality = capped;
}

// A known level replaces any waiting preset and marks it as the viewer's, which lets
// apply_quality_request announce the rate; an unknown or non-string level is ignored.
boost::asio::awaitable<void> on_quality(HostSession& s, const Json& m) {
  auto level = m.find("level");
  if (level == m.end() || !level->is_string()) co_return;
  auto preset = parse_quality_preset(level->get_ref<const std::string&>());
  if (!preset) co_return;
  s.video_requests.quality = *preset;
  s.video_requests.quality_by_viewer = true;
}

boost::asio::awaitable<void> on_switch_display(HostSession& s, const Json& m) {
  auto id_value = m.find("id");
  if (id_value == m.end()) co_return;
  if (id_value->is_string()) {
    s.video_requests.display = id_value->get<std::string>();
  } else if (id_value->is_number()) {
    // A numeric id is kept as its JSON text, 2 becoming "2", so it compares with display ids as
    // strings; other types leave an earlier request in place.
    s.video_requests.display = id_value->dump();
  }
}

boost::asio::awaitable<void> apply_quality_request(HostSession& s, QualityPreset preset, bool by_viewer) {
  // Capping here, when applied, also covers a preset queued before the phone was known.
  if (s.mobile_controller) preset = cap_for_mobile(preset);
  // Read before abr_reset replaces the state, so a rate held below the old ceiling still counts.
  const bool was_reduced = s.abr.announced < s.abr.ceiling;
  s.abr = abr_reset(preset.bitrate);
  co_await apply_quality(s, preset);
  // The viewer learns where the new ceiling leaves the rate: back at it, or (after the fast start)
  // still below it for the path.
  const bool reduced = s.abr.announced < s.abr.ceiling;
  // Told only for the viewer's own choice, when the rate was or stays below the ceiling, and only
  // while the session lasts.
  if (by_viewer && (was_reduced || reduced) && !s.over()) send_abr(s, std::nullopt, std::nullopt);
}

boost::asio::awaitable<void> switch_display(HostSession& s, std::string id) {
  auto list = s.deps.list_displays;
  auto list_job = [list] { return list ? list() : molvex_media::list_displays(); };
  // The list is read on the blocking executor, and an empty result keeps the displays already
  // known.
  auto listed = co_await run_blocking(s.executor, std::move(list_job));
  auto fresh = std::move(listed).get();
  if (!fresh.empty()) s.displays = std::move(fresh);
  // The session can end during any await, so it is checked after each one.
  if (s.over()) co_return;
  auto found = std::find_if(s.displays.begin(), s.displays.end(), [&](const auto& d) { return d.id == id; });
  if (found == s.displays.end()) {
    send_toast(s, "找不到该显示器");
    send_displays(s);
    co_return;
  }
  // Choosing the display already shown only resends the list.
  if (found->id == s.current_display.id) {
    send_displays(s);
    co_return;
  }
  const molvex_media::DisplayInfo target = *found;
  send_input_event(s, molvex_input::ReleaseAll{});
  auto opened = co_await open_capture(s, target, s.preset.max_width, s.preset.fps);
  if (auto* size = std::get_if<std::pair<std::uint32_t, std::uint32_t>>(&opened)) {
    s.current_display = target;
    // These record what the capture was opened with, so a failed switch can reopen the old display
    // the same way.
    s.capture_max_width = s.preset.max_width;
    s.capture_fps = s.preset.fps;
    cursor_display_changed(s);
    if (s.over()) co_return;
    if (s.peer_log->allow()) {
      molvex_core::log::info(kVideoHandlersLog, "[host] 已切换到显示器 {} {} {}x{}", target.id, target.name, size->first,
                             size->second);
    }
    send_displays(s);
    co_return;
  }
  if (s.over()) co_return;
  const std::string error = std::get<std::string>(opened);
  if (s.peer_log->allow()) molvex_core::log::warn(kVideoHandlersLog, "[host] 切换显示器失败 {}", error);
  send_toast(s, "切换显示器失败：" + error);
  // The previous display is reopened; if that fails too, the session ends with "capture-failed".
  auto reopened = co_await open_capture(s, s.current_display, s.capture_max_width, s.capture_fps);
  if (s.over()) co_return;
  if (std::holds_alternative<std::string>(reopened)) {
    host_session_end(s, "capture-failed");
  } else {
    send_displays(s);
  }
}

}  // namespace

boost::asio::awaitable<void> apply_video_requests(HostSession& s) {
  // All waiting requests are taken and cleared at once, so any arriving during the awaits wait for
  // the next call. Quality goes first, and the display switch follows only if the session is still
  // on.
  VideoRequests requests = std::exchange(s.video_requests, {});
  if (requests.quality) co_await apply_quality_request(s, *requests.quality, requests.quality_by_viewer);
  if (requests.display && !s.over()) co_await switch_display(s, std::move(*requests.display));
}

void add_video_handlers(CtrlTable& table) {
  table.emplace("client", on_client);
  table.emplace("quality", on_quality);
  table.emplace("switch-display", on_switch_display);
}

}  // namespace molvex_host
