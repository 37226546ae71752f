/*
 * Builds a host session whose peer is a headless Chromium process and relays signals between them
 * on a private io_context thread. The session's offer and candidates are posted to that thread,
 * which sends them to Chromium and feeds its answer back through the session's inbox; Chromium's
 * own candidates take the same thread to the inbox. Fake screens replace the display list and
 * capture, with capture_ shared under capture_mutex_ between the session and the test. start()
 * must come before send() or wait_done(), and the destructor closes the inbox before tearing down
 * Chromium, the relay and the runtime.
 */
#include "tests/host/interop/chromium_host_rig.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/post.hpp>

#include "media/capture_source.hpp"
#include "tests/host/fake_screen.hpp"

namespace molvex_host::testing {

ChromiumHostRig::ChromiumHostRig(std::vector<ChromiumScreen> screens, std::chrono::seconds ready_limit) {
  // The relay loop runs before Chromium starts, so candidates it reports are posted to a live
  // loop; work_ keeps run() from returning while idle.
  relay_thread_ = std::thread([this] { relay_.run(); });
  chromium_ = std::make_unique<molvex_platform::webrtc::testing::ChromiumProcess>(
      [this](const nlohmann::json& m) { on_chromium(m); });
  // ready_ stays false if the process failed to start or was not ready within ready_limit.
  ready_ = chromium_->started() && chromium_->wait_ready(ready_limit);

  // With no screens, deps.list_displays and deps.start_capture are left as they are.
  if (!screens.empty()) fake_screens(screens);
  if (const char* address = std::getenv("MOLVEX_TEST_ADDR_A")) deps.local_addresses = {address};
  deps.flexfec_setting = "off";

  config.conn_id = "c0ffee00-0000-4000-8000-00000000c4c4";
  config.controller_id = "123456789";
  config.controller_platform = "linux";
  config.quality = "smooth";
  config.host_platform = "linux";

  // on_signal only posts, so the session's callback returns at once.
  callbacks.send_signal = [this](const std::string&, Json m) { on_signal(std::move(m)); };
  callbacks.on_connected = [this](const std::string&) {
    std::lock_guard lock(mutex_);
    connected_ = true;
    cv_.notify_all();
  };
  // Every end reason is kept in order, so a test can see a second end.
  callbacks.on_end = [this](const std::string&, const std::string& reason) {
    std::lock_guard lock(mutex_);
    ends_.push_back(reason);
    cv_.notify_all();
  };
  callbacks.clipboard_get = [] { return std::string(); };
  callbacks.clipboard_set = [](const std::string&) {};
  callbacks.downloads_dir = [] { return std::filesystem::temp_directory_path(); };
}

void ChromiumHostRig::fake_screens(const std::vector<ChromiumScreen>& screens) {
  std::vector<molvex_platform::capture::ShareableDisplay> shareable;
  std::vector<molvex_media::DisplayInfo> displays;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    // Side by side, the first one primary.
    std::int32_t x = static_cast<std::int32_t>(i) * 4000;
    shareable.push_back({static_cast<std::uint32_t>(i + 1), x, 0, screens[i].width, screens[i].height});
    molvex_media::DisplayInfo d;
    d.id = std::to_string(i + 1);
    d.name = "Screen " + d.id;
    d.x = x;
    d.width = d.pixel_width = screens[i].width;
    d.height = d.pixel_height = screens[i].height;
    d.primary = i == 0;
    displays.push_back(d);
  }
  capture_.displays = shareable;
  deps.list_displays = [displays] { return displays; };
  // The lock keeps the session's start of a capture apart from current_stream() reading
  // capture_.last.
  deps.start_capture = [this](const molvex_media::DisplayInfo& d, std::uint32_t max_width, std::uint32_t fps,
                              molvex_media::FrameSink sink) {
    std::lock_guard lock(capture_mutex_);
    return molvex_media::start_capture(d, max_width, fps, std::move(sink), capture_);
  };
}

// Order: closing the inbox ends the session, waited on for up to 20 s if one was started; Chromium
// goes before the relay its callback posts to; dropping work_ lets run() return so the thread can
// be joined.
ChromiumHostRig::~ChromiumHostRig() {
  inbox_.close();
  if (task_.state()) task_.wait_for(std::chrono::seconds(20));
  chromium_.reset();
  work_.reset();
  relay_.stop();
  if (relay_thread_.joinable()) relay_thread_.join();
  runtime_.join();
}

void ChromiumHostRig::on_chromium(const nlohmann::json& m) {
  if (m.value("event", "") != "candidate" || !m["candidate"].is_object()) return;
  // The candidate is rebuilt through text to move it into the session's Json type.
  Json candidate = Json::parse(m["candidate"].dump());
  boost::asio::post(relay_, [this, candidate] { inbox_.send(Json{{"kind", "ice"}, {"candidate", candidate}}); });
}

// The session's signals go to Chromium from the relay thread: callbacks must not block.
void ChromiumHostRig::on_signal(Json message) {
  boost::asio::post(relay_, [this, message] {
    if (message.value("kind", "") == "offer") {
      // The answer command blocks only the relay thread; an answer that is not a string sends
      // nothing back.
      auto answer = chromium_->command({{"cmd", "answer"}, {"sdp", message["sdp"].get<std::string>()}});
      if (answer && answer->is_string()) inbox_.send(Json{{"kind", "answer"}, {"sdp", answer->get<std::string>()}});
    } else if (message.value("kind", "") == "ice") {
      chromium_->command({{"cmd", "candidate"}, {"candidate", nlohmann::json::parse(message["candidate"].dump())}});
    }
  });
}

void ChromiumHostRig::start() {
  // A fresh inbox per start; the session runs on the two-thread runtime_.
  auto [sender, inbox] = make_host_inbox();
  inbox_ = std::move(sender);
  task_ = host_session_run(runtime_.get_executor(), config, callbacks, std::move(inbox), deps);
}

std::optional<std::string> ChromiumHostRig::wait_connected(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // Wakes on a connection or any end; if both happened, connected wins.
  if (!cv_.wait_for(lock, limit, [&] { return connected_ || !ends_.empty(); })) return std::string("no connection");
  if (connected_) return std::nullopt;
  return ends_.front();
}

std::vector<std::string> ChromiumHostRig::ends() {
  std::lock_guard lock(mutex_);
  return ends_;
}

std::shared_ptr<molvex_platform::capture::FakeStreamState> ChromiumHostRig::current_stream() {
  std::lock_guard lock(capture_mutex_);
  return capture_.last;
}

bool ChromiumHostRig::push_frame(int phase) {
  return push_painted(current_stream(), [phase](molvex_platform::capture::PixelBuffer& b) { paint_ramp(b, phase); });
}

std::optional<nlohmann::json> ChromiumHostRig::inbound() {
  auto value = chromium_->command({{"cmd", "stats"}});
  if (!value || !value->is_string()) return std::nullopt;
  // Parsed without exceptions: unparseable stats or no inbound object give no value.
  auto stats = nlohmann::json::parse(value->get<std::string>(), nullptr, false);
  if (stats.is_discarded() || !stats["inbound"].is_object()) return std::nullopt;
  return stats["inbound"];
}

}  // namespace molvex_host::testing
