#pragma once
// A host session answered by headless Chromium in the other network namespace (the script
// MOLVEX_TEST_CHROMIUM_PEER names drives it), the signals relayed the way the core would: the
// session's offer and candidates go to Chromium, its answer and candidates come back through the
// session's inbox. The screen is the fake capture's; the test pushes its pictures.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/session/host_session.hpp"
#include "platform/capture/testing/fake_capture.hpp"
#include "tests/platform/webrtc/interop/chromium_process.hpp"

namespace molvex_host::testing {

// One fake display, in pixels.
struct ChromiumScreen {
  std::uint32_t width, height;
};

class ChromiumHostRig {
 public:
  // Starts Chromium and the relay; ready() tells whether Chromium came up within `ready_limit`.
  // No screens: this X display's monitors and the real X11 capture.
  explicit ChromiumHostRig(std::vector<ChromiumScreen> screens = {ChromiumScreen{640, 480}},
                           std::chrono::seconds ready_limit = std::chrono::seconds(60));
  // Stops the session (inbox closed), then Chromium, the relay and the session's runtime.
  ~ChromiumHostRig();
  ChromiumHostRig(const ChromiumHostRig&) = delete;
  ChromiumHostRig& operator=(const ChromiumHostRig&) = delete;

  bool ready() const { return ready_; }
  molvex_platform::webrtc::testing::ChromiumProcess& chromium() { return *chromium_; }

  // Filled for the fake screens ("1", "2", …) if any, the namespace's address and FlexFEC off; the
  // callbacks relay signals and record connected and the end. A test may add to them before start().
  HostDeps deps;
  HostSessionConfig config;
  HostCallbacks callbacks;

  void start();
  // Empty once connected; else the end reason, or "no connection" after `limit`.
  std::optional<std::string> wait_connected(std::chrono::seconds limit);
  std::vector<std::string> ends();
  bool send(Json message) { return inbox_.send(std::move(message)); }
  bool wait_done(std::chrono::seconds limit) { return task_.wait_for(limit); }

  // One picture of the fake screen (a ramp moved by `phase`) at the capture's current size.
  bool push_frame(int phase);
  // The capture stream in use (null before the first start).
  std::shared_ptr<molvex_platform::capture::FakeStreamState> current_stream();
  // Chromium's inbound video statistics (its page's videoStats "inbound"), none while it has none.
  std::optional<nlohmann::json> inbound();

 private:
  void fake_screens(const std::vector<ChromiumScreen>& screens);
  void on_chromium(const nlohmann::json& m);
  void on_signal(Json message);

  std::unique_ptr<molvex_platform::webrtc::testing::ChromiumProcess> chromium_;
  bool ready_ = false;
  boost::asio::io_context relay_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{relay_.get_executor()};
  std::thread relay_thread_;
  boost::asio::thread_pool runtime_{2};
  molvex_platform::capture::FakeScreenCapture capture_;
  std::mutex capture_mutex_;
  HostInboxSender inbox_;
  HostSessionTask task_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<std::string> ends_;
};

}  // namespace molvex_host::testing
