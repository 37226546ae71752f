/*
 * Holds the tray menu's items, tooltip and title as a model that any thread can update under its
 * mutex. Each setter posts a change to the attached TrayView through the function given to attach,
 * but only when the value really changed. Until attach supplies both a view and a poster, changes
 * are stored but nothing is pushed, so a view must read its starting state from items(), tooltip()
 * and title(). tray_on_app_state and update_tray_state map app state onto the fixed item ids.
 */
#include "app/tray.hpp"

#include <fmt/format.h>

#include "app/identity.hpp"
#include "core/base/text.hpp"

namespace molvex_app {
namespace {

using Kind = MenuItemSpec::Kind;

MenuItemSpec plain(std::string id, std::string text, bool enabled = true) {
  MenuItemSpec item;
  item.kind = Kind::plain;
  item.id = std::move(id);
  item.text = std::move(text);
  item.enabled = enabled;
  return item;
}

MenuItemSpec separator() {
  MenuItemSpec item;
  item.kind = Kind::separator;
  return item;
}

}  // namespace

TrayModel::TrayModel() {
  MenuItemSpec allow = plain("tray-allow", "允许远程协助");
  // The allow item is built with the plain helper and then switched to a check item, so it keeps
  // that helper's id, text and enabled setup.
  allow.kind = Kind::check;
  items_ = {plain("tray-show", "显示主窗口"),
            plain("tray-overlay", "显示提示条（远控中）", false),
            separator(),
            plain("tray-id", "本机 ID：未连接"),
            allow,
            separator(),
            plain("tray-quit", fmt::format("退出{}", kDisplayName))};
  tooltip_ = std::string(kDisplayName);
}

std::vector<MenuItemSpec> TrayModel::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

MenuItemSpec TrayModel::item(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& i : items_) {
    if (i.id == id) return i;
  }
  // An unknown id yields a default-built MenuItemSpec rather than an error.
  return {};
}

std::string TrayModel::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

std::string TrayModel::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

void TrayModel::push_item(const MenuItemSpec& item) {
  // Callers hold mutex_; the posted task carries its own copies of the item and the view pointer,
  // so it does not read the model's state when it runs.
  if (view_ && post_) post_([view = view_, item] { view->set_item(item); });
}

void TrayModel::set_text(const std::string& id, std::string text) {
  std::lock_guard lock(mutex_);
  for (auto& i : items_) {
    // Only a real change is pushed; setting the same text again posts nothing.
    if (i.id == id && i.text != text) {
      i.text = std::move(text);
      push_item(i);
    }
  }
}

void TrayModel::set_checked(const std::string& id, bool checked) {
  std::lock_guard lock(mutex_);
  for (auto& i : items_) {
    if (i.id == id && i.checked != checked) {
      i.checked = checked;
      push_item(i);
    }
  }
}

void TrayModel::set_enabled(const std::string& id, bool enabled) {
  std::lock_guard lock(mutex_);
  for (auto& i : items_) {
    if (i.id == id && i.enabled != enabled) {
      i.enabled = enabled;
      push_item(i);
    }
  }
}

void TrayModel::set_tooltip(std::string text) {
  std::lock_guard lock(mutex_);
  tooltip_ = std::move(text);
  if (view_ && post_) post_([view = view_, t = tooltip_] { view->set_tooltip(t); });
}

void TrayModel::set_title(std::string text) {
  std::lock_guard lock(mutex_);
  title_ = std::move(text);
  if (view_ && post_) post_([view = view_, t = title_] { view->set_title(t); });
}

bool tray_shown(const AppHandle& app) {
  auto tray = app_state<TrayModel>(app);
  return tray && tray->shown();
}

bool TrayModel::shown() const {
  std::shared_ptr<TrayView> view;
  {
    std::lock_guard lock(mutex_);
    // The view pointer is copied out and the lock released before shown() is called, so the view
    // is asked without the model's mutex held.
    view = view_;
  }
  return view && view->shown();
}

void TrayModel::attach(std::shared_ptr<TrayView> view, std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
  post_ = std::move(post);
}

void tray_on_app_state(const AppHandle& app, const Json& state) {
  auto tray = app_state<TrayModel>(app);
  if (!tray) return;
  const Json* id = molvex_core::json_member(state, "deviceId");
  tray->set_text("tray-id", fmt::format("本机 ID：{}（点击复制）",
                                        id && id->is_string() ? molvex_core::format_device_id(id->get_ref<const std::string&>())
                                                              : std::string("未连接")));
  const Json* allow = molvex_core::json_member(state, "allowRemote");
  // A missing or non-boolean allowRemote leaves the box unchecked.
  tray->set_checked("tray-allow", allow && allow->is_boolean() && allow->get<bool>());
}

void update_tray_state(const AppHandle& app, bool active) {
  auto tray = app_state<TrayModel>(app);
  if (!tray) return;
  // When active, the overlay item is enabled and the tooltip and title show the busy text; when
  // inactive, the item is greyed, the tooltip is the plain name and the title is empty.
  tray->set_enabled("tray-overlay", active);
  tray->set_tooltip(active ? fmt::format("{}：远控中（有人正在控制本机）", kDisplayName) : std::string(kDisplayName));
  tray->set_title(active ? "远控中" : "");
}

}  // namespace molvex_app
