/*
 * Loads, saves and edits the persisted Config held in a Store. store_load reads config.json, uses
 * defaults when it is missing or unusable, moves an unusable file aside, and then saves at once.
 * Each edit changes store.config and saves again. A save writes a private temporary file and
 * renames it over config.json, retries some rename errors, then falls back to writing in place.
 * Renames and sleeps go through store.fs, and save_blocked, once set, stops every later save in
 * the run.
 */
#include "core/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/json_read.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/fixed_password.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kConfigStoreLog = "molvex_core::store";
// Allows config.json.bad plus .bad.1 to .bad.99, 100 names in all, as the log message counts.
constexpr int kMaxBadFiles = 99;

enum class ReadOutcome { ok, missing, failed };

// ENOENT is reported as missing rather than failed, so an absent file gets defaults without being
// set aside; reads interrupted by a signal are retried.
ReadOutcome read_whole(const std::filesystem::path& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::missing;
    error = std::generic_category().message(errno);
    return ReadOutcome::failed;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::generic_category().message(errno);
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::ok;
}

// A file we could not use may still hold the device identity, the device list and saved
// passwords: keep it beside the new one instead of writing defaults over it.
// Earlier bad files are kept too: the first free name of config.json.bad, config.json.bad.1, ....
std::optional<std::filesystem::path> free_bad_name(const std::filesystem::path& config_path) {
  for (int n = 0; n <= kMaxBadFiles; ++n) {
    auto bad = config_path;
    bad += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
    std::error_code ec;  // set for a missing file too: the type says it
    // symlink_status: a symbolic link, even a dangling one, counts as a taken name and is not
    // followed.
    if (std::filesystem::symlink_status(bad, ec).type() == std::filesystem::file_type::not_found) return bad;
  }
  return std::nullopt;
}

// When no name is free or the rename fails, save_blocked keeps the defaults from being written
// over the unusable file.
void set_aside(Store& store) {
  auto free = free_bad_name(store.config_path);
  if (!free) {
    store.save_blocked = true;
    log::error(kConfigStoreLog, "[store] 已有 {} 个损坏的配置文件备份，本次运行不会覆盖配置文件", kMaxBadFiles + 1);
    return;
  }
  const std::filesystem::path bad = *free;
  std::error_code ec = store.fs.rename(store.config_path, bad);
  if (ec) {
    store.save_blocked = true;
    log::error(kConfigStoreLog, "[store] 无法备份损坏的配置文件，本次运行不会覆盖它：{}", ec.message());
  } else {
    log::warn(kConfigStoreLog, "[store] 损坏的配置文件已另存为 {}", bad.filename().string());
  }
}

// Access refusal and one further system error code count as passing conditions, so the rename is
// tried again.
bool retryable(const std::error_code& ec) {
  return ec == std::errc::permission_denied || (ec.category() == std::system_category() && ec.value() == 32);
}

}  // namespace

StoreFs real_store_fs() {
  StoreFs fs;
  fs.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
  };
  fs.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return fs;
}

std::error_code store_write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  // An existing file keeps its old mode through O_CREAT; set it explicitly.
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) {
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  (void)::fsync(fd);  // a failed flush is not worth failing the save
  // A close interrupted by a signal counts as success.
  if (::close(fd) != 0 && errno != EINTR) return {errno, std::generic_category()};
  return {};
}

Store store_load(const std::filesystem::path& data_dir, StoreFs fs) {
  Store store;
  store.data_dir = data_dir;
  store.config_path = data_dir / "config.json";
  store.fs = std::move(fs);

  std::string bytes, error;
  switch (read_whole(store.config_path, bytes, error)) {
    case ReadOutcome::missing:
      store.config = config_default();
      break;
    case ReadOutcome::failed:
      log::warn(kConfigStoreLog, "[store] 读取配置失败，使用默认值：{}", error);
      store.config = config_default();
      set_aside(store);
      break;
    case ReadOutcome::ok: {
      auto doc = json_read(bytes);
      if (!doc) {
        log::warn(kConfigStoreLog, "[store] 读取配置失败，使用默认值：{}", json_read_error(bytes));
        store.config = config_default();
        set_aside(store);
      } else {
        store.config = config_from_json(*doc);
      }
      break;
    }
  }
  const auto& fixed = store.config.fixed_password;
  // Computed from the text as read, before the first save runs fixed_password_upgrade.
  store.fixed_password_needs_reset = fixed.size() >= 4 && fixed.starts_with("enc:");
  (void)store_save_config(store);
  return store;
}

SaveError store_save_config(Store& store) {
  if (store.save_blocked) return std::string("配置文件损坏且无法备份，未保存");
  fixed_password_upgrade(store);
  std::string bytes;
  try {
    bytes = config_serialise(store.config);
  } catch (const std::exception& e) {
    log::error(kConfigStoreLog, "[store] 序列化失败：{}", e.what());
    return fmt::format("序列化失败：{}", e.what());
  }
  std::error_code ec;
  std::filesystem::create_directories(store.data_dir, ec);
  if (ec) {
    log::error(kConfigStoreLog, "[store] 保存配置失败：{}", ec.message());
    return ec.message();
  }
  // The pid in the name keeps two processes from sharing one temporary file, and the same
  // directory keeps the rename on one filesystem.
  auto tmp = store.data_dir / fmt::format("config.json.{}.tmp", ::getpid());
  if (auto wec = store_write_private_file(tmp, bytes)) {
    log::error(kConfigStoreLog, "[store] 保存配置失败：{}", wec.message());
    std::filesystem::remove(tmp, ec);
    return wec.message();
  }
  std::error_code rec = store.fs.rename(tmp, store.config_path);
  // Up to five more tries, waiting 30, 60, 90, 120 and 150 ms, 450 ms in all.
  for (int n = 1; rec && retryable(rec) && n <= 5; ++n) {
    store.fs.sleep(std::chrono::milliseconds(30 * n));
    rec = store.fs.rename(tmp, store.config_path);
  }
  if (!rec) return std::nullopt;
  // Writing in place is not atomic, but it still stores the settings when the file cannot be
  // replaced.
  log::warn(kConfigStoreLog, "[store] 替换配置文件失败，改为直接写入：{}", rec.message());
  SaveError result;
  if (auto wec = store_write_private_file(store.config_path, bytes)) {
    log::error(kConfigStoreLog, "[store] 保存配置失败：{}", wec.message());
    result = wec.message();
  }
  // The temporary file is removed whether or not the direct write worked.
  std::filesystem::remove(tmp, ec);
  return result;
}

Device* store_find_device(Store& store, std::string_view id) {
  for (Device& d : store.config.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// An existing entry is moved out and reused, so its remark, favourite flag and saved password
// stay; an empty name or platform keeps the old value.
void store_remember_device(Store& store, std::string_view id, std::string_view name,
                           std::string_view platform, double now_ms) {
  auto& list = store.config.devices;
  auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.id == id; });
  Device device;
  if (it != list.end()) {
    device = std::move(*it);
    list.erase(it);
  } else {
    device.id = std::string(id);
  }
  if (!name.empty()) device.name = clip_utf16(name, kDeviceTextUnits);
  if (!platform.empty()) device.platform = clip_utf16(platform, kPlatformTextUnits);
  device.last_connected_at = now_ms;
  list.insert(list.begin(), std::move(device));
  // Stable sort, newest first; the entry placed at the front stays ahead of others with the same
  // time.
  std::stable_sort(list.begin(), list.end(), [](const Device& a, const Device& b) {
    return a.last_connected_at > b.last_connected_at;
  });
  while (list.size() > kMaxDevices) {
    // Drops the oldest non-favourite; only when every entry is a favourite is the last one
    // removed.
    auto victim = std::find_if(list.rbegin(), list.rend(), [](const Device& d) { return !d.favorite; });
    if (victim == list.rend()) {
      list.pop_back();
    } else {
      list.erase(std::next(victim).base());
    }
  }
  (void)store_save_config(store);
}

// Saves only when a password was actually cleared; a device without one returns false and writes
// nothing.
bool store_clear_device_password(Store& store, std::string_view id) {
  for (Device& d : store.config.devices) {
    if (d.id == id && !d.saved_pw.empty()) {
      d.saved_pw.clear();
      (void)store_save_config(store);
      return true;
    }
  }
  return false;
}

bool store_drop_passwords_of_lost_key(Store& store) {
  // Does nothing unless secret_store reports a renewed key.
  if (!store.secret_store || !store.secret_store->take_key_renewed()) return false;
  // Texts sealed since the new key was made do open; the key is at hand now, so trying is cheap.
  std::size_t dropped = 0;
  for (Device& d : store.config.devices) {
    // Only texts with kSavedPasswordPrefix are tried; other sealed forms and passwords that still
    // open are kept.
    if (!d.saved_pw.starts_with(kSavedPasswordPrefix)) continue;
    auto opened = store.secret_store->open_saved(d.id, d.saved_pw);
    if (auto* failure = std::get_if<OpenFailure>(&opened); failure && *failure == OpenFailure::unreadable) {
      d.saved_pw.clear();
      ++dropped;
    }
  }
  if (dropped == 0) return false;
  log::warn(kConfigStoreLog, "[store] 密钥已丢失并重新生成，清除 {} 个再也解不开的设备密码", dropped);
  (void)store_save_config(store);
  return true;
}

// The opened password, or nullopt; a text that opens empty is cleared like an unreadable one,
// while a key that is only unavailable keeps the text.
std::optional<std::string> store_drop_undecryptable_password(Store& store, std::string_view id) {
  Device* device = store_find_device(store, id);
  if (!device || device->saved_pw.empty()) return std::nullopt;
  auto opened = store.secret_store->open_saved(id, device->saved_pw);
  if (auto* plain = std::get_if<std::string>(&opened); plain && !plain->empty()) return std::move(*plain);
  if (auto* failure = std::get_if<OpenFailure>(&opened); failure && *failure != OpenFailure::unreadable) {
    // The key is locked away or gone for now, not the text wrong: keep it and ask for the code.
    log::warn(kConfigStoreLog, "[store] 密钥暂时不可用，这次不使用保存的设备密码");
    return std::nullopt;
  }
  log::warn(kConfigStoreLog, "[store] 保存的设备密码解不开，已清除");
  store_clear_device_password(store, id);
  return std::nullopt;
}

}  // namespace molvex_core
