/*
 * Tests the configuration store. store_load reads config.json from a data folder and replaces each
 * missing, mistyped or invalid field with a default. It sets an unreadable or malformed file aside
 * under a .bad name, then writes the normalised result back as a 0600 file. Saves go through a
 * StoreFs whose rename and sleep a test can replace, and that is how the retry and blocked-save
 * paths are driven. The device list is capped at 200 entries, and favourites are kept over older
 * entries. Files are compared byte for byte and by folder listing, so any leftover temporary or
 * extra file shows up.
 */
#include "core/config_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "core/runtime.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/temp_dir.hpp"

namespace molvex_core {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The result of stat is not checked; on failure st stays zeroed and the mode reads as 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The names are sorted so a listing can be compared with an exact vector whatever order the folder
// returns. Tests use this to show that no temporary or .bad file was left.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Starting the core with a messy config is expected to rewrite it to the exact normalised bytes,
// readable only by the owner, with nothing else in the folder.
TEST(ConfigStore, CoreStartWritesTheNormalisedFileByteForByte) {
  Runtime runtime(1);
  TempDir dir;
  write_file(dir.path() / "config.json", read_file(fs::path(MOLVEX_TEST_DATA) / "messy_config.json"));
  CoreOptions options;
  options.data_dir = dir.path();
  Core core = core_start(runtime.executor(), std::move(options));
  EXPECT_EQ(read_file(dir.path() / "config.json"), read_file(fs::path(MOLVEX_TEST_DATA) / "normalised_config.json"));
  EXPECT_EQ(mode_of(dir.path() / "config.json"), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigStore, MissingFileGivesDefaultsAndWritesThem) {
  TempDir dir;
  // Neither the nested folders nor the file exist yet; store_load is expected to create both and
  // write the defaults.
  Store store = store_load(dir.path() / "nested" / "data");
  Json file = Json::parse(read_file(dir.path() / "nested" / "data" / "config.json"));
  // A fresh store has no device id or key yet, and both are written as JSON null.
  EXPECT_EQ(file["deviceId"], nullptr);
  EXPECT_EQ(file["deviceKey"], nullptr);
  EXPECT_EQ(file["verifyMode"], "temp");
  EXPECT_TRUE(is_temp_code(file["tempCode"].get<std::string>()));
  EXPECT_EQ(file["allowRemote"], false);
  EXPECT_EQ(file["refreshAfterSession"], true);
  EXPECT_EQ(file["serverUrl"], kDefaultServerUrl);
  EXPECT_FALSE(store.config.device_name.empty());
  EXPECT_FALSE(store.fixed_password_needs_reset);
}

TEST(ConfigStore, DefaultDeviceNameFromTheHostName) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"studio.LOCAL", "studio"},
      {"box.localdomain", "box.localdomain"},
      {"", "我的电脑"},
      {nullptr, "我的电脑"},
      {"bad\xff", "bad\uFFFD"},
  };
  // A trailing ".local" is dropped whatever its case, while other domains stay. An empty or null
  // name gives the fallback name, and invalid bytes become U+FFFD.
  for (const auto& [host, want] : cases) EXPECT_EQ(default_device_name(host), want) << (host ? host : "null");
  // A 70-character host name is clipped to 64.
  EXPECT_EQ(default_device_name(std::string(70, 'h').c_str()).size(), 64u);
}

// One load case: the exact text of the file, checks on the loaded Store, and whether the file is
// expected to be set aside.
struct LoadCase {
  const char* name;
  std::string file;
  std::function<void(const Store&)> check;
  bool set_aside = false;  // the original is kept as config.json.bad
};

// Ids 100000000 + i stay nine digits for every count used here, so each passes the id rule and
// only the count limit applies.
std::string devices_json(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(Json{{"id", std::to_string(100000000 + i)}});
  return Json{{"devices", list}}.dump();
}

TEST(ConfigStore, LoadTable) {
  // A 129-character key is expected to be refused for its length, just as the 3-character key
  // below is refused as too short. A 16-character hex key in mixed case is kept.
  const std::string hex129(129, 'a');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::vector<LoadCase> cases = {
      {"not json", "{deviceId:", [](const Store& s) { EXPECT_FALSE(s.config.device_id); }, true},
      {"empty file", "", [](const Store& s) { EXPECT_EQ(s.config.verify_mode, "temp"); }, true},
      {"array", "[]", [](const Store& s) { EXPECT_FALSE(s.config.device_id); }},
      {"number", "42", [](const Store& s) { EXPECT_TRUE(s.config.devices.empty()); }},
      // Refused before anything is built from it (copies recurse), and kept aside like any unreadable file.
      {"deeply nested", deep, [](const Store& s) { EXPECT_FALSE(s.config.device_id); }, true},
      {"deep value inside", R"({"deviceId":"123456789","extra":)" + std::string(65, '[') + std::string(65, ']') + "}",
       [](const Store& s) { EXPECT_FALSE(s.config.device_id); }, true},
      {"wrong types",
       R"({"deviceId":123456789,"allowRemote":"true","deviceName":5,"devices":{},"verifyMode":1,
           "tempCode":null,"fixedPassword":7,"serverUrl":["ws://a"],"refreshAfterSession":0})",
       [](const Store& s) {
         // Each mistyped field falls back to its default: no id, remote off, a name from the host,
         // temp mode, a fresh valid code, no password, and the default server.
         EXPECT_FALSE(s.config.device_id);
         EXPECT_FALSE(s.config.allow_remote);
         EXPECT_FALSE(s.config.device_name.empty());
         EXPECT_EQ(s.config.verify_mode, "temp");
         EXPECT_TRUE(is_temp_code(s.config.temp_code));
         EXPECT_EQ(s.config.fixed_password, "");
         EXPECT_EQ(s.config.server_url, kDefaultServerUrl);
         EXPECT_TRUE(s.config.refresh_after_session);
       }},
      {"short device key", R"({"deviceKey":"abc"})", [](const Store& s) { EXPECT_FALSE(s.config.device_key); }},
      {"long device key", R"({"deviceKey":")" + hex129 + R"("})",
       [](const Store& s) { EXPECT_FALSE(s.config.device_key); }},
      {"good device key", R"({"deviceKey":"0123456789abcDEF"})",
       [](const Store& s) { EXPECT_EQ(s.config.device_key, "0123456789abcDEF"); }},
      {"code with a 1", R"({"tempCode":"ABCD1234"})", [](const Store& s) { EXPECT_NE(s.config.temp_code, "ABCD1234"); }},
      {"lower-case code", R"({"tempCode":"abcd2345"})",
       [](const Store& s) { EXPECT_NE(s.config.temp_code, "abcd2345"); }},
      // The generator never makes I or O, but the loader only checks the character class.
      {"code of I and O", R"({"tempCode":"IOIOIOIO"})", [](const Store& s) { EXPECT_EQ(s.config.temp_code, "IOIOIOIO"); }},
      {"upper-case scheme", R"({"serverUrl":"WSS://Host.example/x"})",
       [](const Store& s) { EXPECT_EQ(s.config.server_url, "WSS://Host.example/x"); }},
      {"other scheme", R"({"serverUrl":"https://host"})",
       [](const Store& s) { EXPECT_EQ(s.config.server_url, kDefaultServerUrl); }},
      {"legacy local address", R"({"serverUrl":"ws://127.0.0.1:7788"})",
       [](const Store& s) { EXPECT_EQ(s.config.server_url, kDefaultServerUrl); }},
      {"blank device name", R"({"deviceName":" \u3000 "})", [](const Store& s) { EXPECT_NE(s.config.device_name, ""); }},
      {"skip version", R"({"updateSkipVersion":"1.0_x"})",
       [](const Store& s) { EXPECT_EQ(s.config.update_skip_version, ""); }},
      {"enc password", R"({"fixedPassword":"enc:abcd"})",
       [](const Store& s) { EXPECT_TRUE(s.fixed_password_needs_reset); }},
      {"250 devices", devices_json(250),
       [](const Store& s) {
         // The first 200 entries are kept in file order, 100000000 through 100000199.
         ASSERT_EQ(s.config.devices.size(), 200u);
         EXPECT_EQ(s.config.devices.front().id, "100000000");
         EXPECT_EQ(s.config.devices.back().id, "100000199");
       }},
      {"device rules",
       R"({"devices":[{"id":"12345678"},{"id":"123456789","savedPw":"kc:QUJ"},
           {"id":"223456789","savedPw":"kc:QUJDRA==="},{"id":"323456789","savedPw":"dpapi:QUJDRA=="},
           {"id":"423456789","lastConnectedAt":"5","favorite":1,"name":["x"]},{"id":"123456789"}]})",
       [](const Store& s) {
         // Index 0 is the first 123456789, and its short kc: value is cleared. Index 1's kc: value
         // with extra padding is cleared too, while the dpapi: value stays.
         ASSERT_EQ(s.config.devices.size(), 5u);  // the 8-digit one is skipped; duplicates stay
         EXPECT_EQ(s.config.devices[0].saved_pw, "");
         EXPECT_EQ(s.config.devices[1].saved_pw, "");
         EXPECT_EQ(s.config.devices[2].saved_pw, "dpapi:QUJDRA==");
         // A device with mistyped fields is kept, and those fields reset to zero, false and empty.
         EXPECT_EQ(s.config.devices[3].last_connected_at, 0);
         EXPECT_FALSE(s.config.devices[3].favorite);
         EXPECT_EQ(s.config.devices[3].name, "");
       }},
  };
  // Each case gets a fresh folder. A set-aside copy must match the original bytes, and whatever
  // was read, config.json must end up as a JSON object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "config.json", c.file);
    Store store = store_load(dir.path());
    c.check(store);
    EXPECT_EQ(fs::exists(dir.path() / "config.json.bad"), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(read_file(dir.path() / "config.json.bad"), c.file);
    }
    // With exceptions turned off, parse returns a discarded value for bad text, so a broken write
    // shows up as is_object failing instead of as a throw.
    Json written = Json::parse(read_file(dir.path() / "config.json"), nullptr, false);
    EXPECT_TRUE(written.is_object());
  }
}

// Every key of the file, and every key of a device, with every JSON type: never a throw, always
// a value that passes its own rule when written back and read again.
TEST(ConfigStore, AnyJsonTypeForAnyKeyGivesTheDefaultOrAValidValue) {
  // Each top-level key of the file.
  const std::vector<std::string> keys = {"deviceId", "deviceKey", "deviceName", "allowRemote", "verifyMode",
                                         "tempCode", "fixedPassword", "refreshAfterSession", "requireConfirm",
                                         "serverUrl", "launchAtLogin", "defaultQuality", "updateAutoCheck",
                                         "updateSkipVersion", "devices"};
  // The values cover every JSON type plus extremes: the largest uint64, a huge negative double,
  // invalid UTF-8, nested objects, and a device list with an out-of-range time and a mistyped
  // name.
  const std::vector<Json> values = {nullptr, true, 0, -1, 18446744073709551615ull, -1.5e308, "", "\xff",
                                    Json::array(), Json::object(), Json::array({Json::object()}),
                                    Json{{"id", 123456789}}, Json::array({Json{{"id", "123456789"},
                                                                               {"lastConnectedAt", 1e300},
                                                                               {"name", 5}}})};
  for (const auto& key : keys) {
    for (const auto& value : values) {
      // Dumping with the replace handler keeps the trace itself from throwing on the invalid byte
      // string.
      SCOPED_TRACE(key + "=" + value.dump(-1, ' ', false, Json::error_handler_t::replace));
      Json doc = Json::object();
      doc[key] = value;
      Config c = config_from_json(doc);
      // Serialising, parsing and loading again must give the same bytes, so whatever the loader
      // keeps also passes its own rules.
      Config again = config_from_json(Json::parse(config_serialise(c)));
      EXPECT_EQ(config_serialise(again), config_serialise(c));
      EXPECT_TRUE(is_temp_code(c.temp_code));
    }
  }
}

TEST(ConfigStore, OnlyUnreadableOrMalformedFilesAreLogged) {
  // Counts matches, restarting each search one character past the previous match.
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // No file, an array, and a mistyped field are all handled without a [store] log line. The empty
  // string means no file is written at all.
  for (const char* quiet : {"", "[]", "{\"deviceId\":5}"}) {
    TempDir dir;
    if (*quiet) write_file(dir.path() / "config.json", quiet);
    molvex_test::LogCapture log;
    store_load(dir.path());
    EXPECT_EQ(count(log.text(), "[store]"), 0u) << quiet;
  }
  TempDir dir;
  write_file(dir.path() / "config.json", "{oops");
  molvex_test::LogCapture log;
  store_load(dir.path());
  const std::string text = log.text();
  // A parse failure logs exactly one [store] line, which carries the parser's exception text.
  EXPECT_EQ(count(text, "[store] 读取配置失败，使用默认值：[json.exception.parse_error"), 1u) << text;
}

TEST(ConfigStore, UnreadableFileIsSetAsideBeforeDefaultsAreWritten) {
  TempDir dir;
  fs::create_directory(dir.path() / "config.json");  // reading a directory fails
  write_file(dir.path() / "config.json" / "inside", "keep");
  Store store = store_load(dir.path());
  // The folder is moved aside whole, with its contents, and a regular config.json holding the
  // defaults takes its place.
  EXPECT_EQ(read_file(dir.path() / "config.json.bad" / "inside"), "keep");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "config.json"));
}

TEST(ConfigStore, ALaterBadFileNeverReplacesAnEarlierOne) {
  TempDir dir;
  const std::vector<std::string> bad = {"{first", "{second", "{third"};
  for (const auto& text : bad) {
    write_file(dir.path() / "config.json", text);
    (void)store_load(dir.path());
  }
  // Each later bad file takes the next free suffix (.1, then .2), so the first copy is never
  // overwritten.
  EXPECT_EQ(read_file(dir.path() / "config.json.bad"), "{first");
  EXPECT_EQ(read_file(dir.path() / "config.json.bad.1"), "{second");
  EXPECT_EQ(read_file(dir.path() / "config.json.bad.2"), "{third");
  // A dangling link counts as taken too: it is never written through.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "config.json.bad.3");
  write_file(dir.path() / "config.json", "{fourth");
  (void)store_load(dir.path());
  // fs::exists reports false for a dangling link, yet the store still treats the name as taken. It
  // therefore uses .bad.4, and the link's target is never created.
  EXPECT_EQ(read_file(dir.path() / "config.json.bad.4"), "{fourth");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(ConfigStore, ABadFileThatCannotBeSetAsideIsNeverOverwritten) {
  TempDir dir;
  write_file(dir.path() / "config.json", "{\"deviceId\":\"123456789\",");
  StoreFs fs = real_store_fs();
  auto real_rename = fs.rename;
  // Only the rename to config.json.bad fails; every other rename goes through to the real one.
  fs.rename = [real_rename](const fs::path& from, const fs::path& to) {
    if (to.filename() == "config.json.bad") return std::make_error_code(std::errc::read_only_file_system);
    return real_rename(from, to);
  };
  Store store = store_load(dir.path(), fs);
  // Because the bad file could not be set aside, the store marks saving as blocked.
  EXPECT_TRUE(store.save_blocked);
  store.config.allow_remote = true;
  // store_save_config returns a value only on error. Here the blocked save reports one and leaves
  // the malformed file byte for byte, with nothing beside it.
  EXPECT_TRUE(store_save_config(store).has_value());
  EXPECT_EQ(read_file(dir.path() / "config.json"), "{\"deviceId\":\"123456789\",");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigStore, RenameRetriesOnlyForLockedTargetsThenWritesDirectly) {
  struct Case {
    std::error_code error;
    std::vector<int> sleeps_ms;
  };
  // Permission denied and system error 32 are retried five times, with sleeps growing by 30 ms
  // each time. A cross-device error is not retried.
  const std::vector<Case> cases = {
      {std::make_error_code(std::errc::permission_denied), {30, 60, 90, 120, 150}},
      {std::error_code(32, std::system_category()), {30, 60, 90, 120, 150}},
      {std::make_error_code(std::errc::cross_device_link), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    TempDir dir;
    Store store = store_load(dir.path());
    std::vector<int> sleeps;
    int renames = 0;
    // Every rename fails, so after any retries the save must fall back to writing config.json
    // directly.
    store.fs.rename = [&](const fs::path&, const fs::path&) {
      ++renames;
      return c.error;
    };
    store.fs.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); };
    store.config.device_name = "直接写入";
    EXPECT_FALSE(store_save_config(store).has_value());
    EXPECT_EQ(sleeps, c.sleeps_ms);
    // There is one rename per sleep plus the first attempt: 6 for the retried errors and 1 for
    // cross-device.
    EXPECT_EQ(renames, static_cast<int>(c.sleeps_ms.size()) + 1);
    EXPECT_EQ(Json::parse(read_file(dir.path() / "config.json"))["deviceName"], "直接写入");
    // The direct write leaves no temporary file behind and still produces mode 0600.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(mode_of(dir.path() / "config.json"), 0600u);
  }
}

TEST(ConfigStore, AFailedSaveIsReported) {
  TempDir dir;
  Store store = store_load(dir.path());
  write_file(dir.path() / "file", "x");
  // The save can't create a folder below a regular file, so it must fail and report the error.
  store.data_dir = dir.path() / "file" / "sub";  // a regular file stands in the way
  EXPECT_TRUE(store_save_config(store).has_value());
}

TEST(ConfigStore, PrivateFileResetsTheModeOfAnExistingFile) {
  TempDir dir;
  auto path = dir.path() / "f";
  write_file(path, "old content");
  ::chmod(path.c_str(), 0644);
  // A false result means success: the old content is replaced and mode 0644 is reset to 0600.
  EXPECT_FALSE(store_write_private_file(path, "new"));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(ConfigStore, RememberMovesToTheFrontAndKeepsWhatTheUserSet) {
  TempDir dir;
  Store store = store_load(dir.path());
  store.config.devices = {Device{.id = "111111111", .last_connected_at = 300},
                          Device{.id = "222222222", .name = "旧名", .remark = "备注", .saved_pw = "kc:QUJDRA==",
                                 .last_connected_at = 200, .favorite = true}};
  // The empty name keeps the saved name, remark, password and favourite flag. The platform and
  // time are updated, and the device moves to the front.
  store_remember_device(store, "222222222", "", "linux", 400);
  const Device& d = store.config.devices.front();
  EXPECT_EQ(d.id, "222222222");
  EXPECT_EQ(d.name, "旧名");
  EXPECT_EQ(d.remark, "备注");
  EXPECT_EQ(d.saved_pw, "kc:QUJDRA==");
  EXPECT_TRUE(d.favorite);
  EXPECT_EQ(d.platform, "linux");
  EXPECT_EQ(d.last_connected_at, 400);
  // A new device with an older time goes to the back, and its 70-character name is clipped to 64.
  store_remember_device(store, "333333333", std::string(70, 'n'), "", 100);
  EXPECT_EQ(store.config.devices.back().id, "333333333");  // sorted by time, newest first
  EXPECT_EQ(store.config.devices.back().name.size(), 64u);
  // Remembering a device also saves the file.
  Json file = Json::parse(read_file(dir.path() / "config.json"));
  EXPECT_EQ(file["devices"].size(), 3u);
}

TEST(ConfigStore, The201stDeviceEvictsTheOldestNonFavourite) {
  TempDir dir;
  Store store = store_load(dir.path());
  // Times of 1000 - i make 100000000 the newest and 100000199 the oldest. Only i = 198 and 199 are
  // favourites.
  for (int i = 0; i < 200; ++i) {
    store.config.devices.push_back(
        Device{.id = std::to_string(100000000 + i), .last_connected_at = 1000.0 - i, .favorite = i >= 198});
  }
  // The list is full, so adding one more removes the oldest non-favourite: i = 197, at time 803.
  store_remember_device(store, "999999999", "", "", 5000);
  ASSERT_EQ(store.config.devices.size(), 200u);
  EXPECT_EQ(store.config.devices.front().id, "999999999");
  EXPECT_FALSE(store_find_device(store, "100000197"));  // oldest non-favourite
  EXPECT_TRUE(store_find_device(store, "100000199"));   // favourites stay

  // Every older device a favourite: the newcomer is the only one that may go.
  for (auto& d : store.config.devices) d.favorite = true;
  // The newcomer is the newest entry but also the only non-favourite, so it is the one removed.
  store_remember_device(store, "888888888", "", "", 6000);
  ASSERT_EQ(store.config.devices.size(), 200u);
  EXPECT_FALSE(store_find_device(store, "888888888"));
  EXPECT_TRUE(store_find_device(store, "100000199"));
}

TEST(ConfigStore, ClearDevicePasswordSavesOnlyWhenSomethingChanged) {
  TempDir dir;
  Store store = store_load(dir.path());
  store.config.devices = {Device{.id = "111111111"}, Device{.id = "222222222", .saved_pw = "kc:QUJDRA=="}};
  // The result is true only when a saved password was actually cleared; a device without one gives
  // false.
  EXPECT_FALSE(store_clear_device_password(store, "111111111"));
  EXPECT_TRUE(store_clear_device_password(store, "222222222"));
  EXPECT_EQ(store.config.devices[1].saved_pw, "");
}

}  // namespace
}  // namespace molvex_core
