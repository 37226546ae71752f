// A signalling server floods a live viewer session: the real core and UI sink, a loopback link in
// place of the server, and a window shell whose page runs its events only when the test says.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/ui_sink.hpp"
#include "core/runtime.hpp"
#include "core/session_records.hpp"
#include "core/shell_commands.hpp"
#include "core/testing/loopback_signal.hpp"

namespace molvex_app {
namespace {

using namespace std::chrono_literals;

// The page in this shell never runs on its own. It records session:signal events with their size
// and holds back every emit acknowledgement until run_page, so the core's in-flight limit for the
// page fills up.
class SlowPageShell final : public WindowShell {
 public:
  struct Emitted {
    std::string label, kind;
    std::size_t bytes = 0;
  };

  std::optional<std::string> create_window(const WindowSpec&) override { return std::nullopt; }
  bool has_window(const std::string&) override { return true; }
  // Only session:signal events count. The size is the length of the serialised payload, which the
  // test sums against the byte limit.
  void emit(const std::string& label, const std::string& event, const Json& payload) override {
    if (event != "session:signal") return;
    std::lock_guard lock(mutex_);
    emitted_.push_back({label, payload.value("kind", ""), payload.dump().size()});
  }
  // The page has not run anything yet: the answers wait for run_page().
  void after_emitted(const std::string&, std::function<void()> done) override {
    std::lock_guard lock(mutex_);
    unanswered_.push_back(std::move(done));
  }
  void window_op(const std::string& label, WindowOp op) override {
    std::lock_guard lock(mutex_);
    if (op == WindowOp::close_request) closed_.push_back(label);
  }
  void set_title(const std::string&, const std::string&) override {}
  void set_full_screen(const std::string&, bool) override {}
  bool is_full_screen(const std::string&) override { return false; }
  void show_dialog(DialogSpec, std::function<void(bool)>) override {}
  // Main-thread work runs at once on the calling thread.
  void run_on_main(std::function<void()> task) override { task(); }
  void app_show() override {}
  void exit(int) override {}

  void run_page() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(mutex_);
      // The callbacks are taken out under the lock and run after it is released, since a callback
      // may emit again and mutex_ is not recursive.
      answers.swap(unanswered_);
    }
    for (auto& done : answers) done();
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::vector<std::function<void()>> unanswered_;
  std::vector<std::string> closed_;
};

// Both sessions share one peer: kConn is flooded, and kMarkConn carries the markers that sync
// waits for.
constexpr const char* kConn = "5d1c0a4e-1111-4222-8333-00000000f100";
constexpr const char* kMarkConn = "5d1c0a4e-1111-4222-8333-00000000f101";
constexpr const char* kPeer = "835948575";

class PageFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    molvex_core::CoreOptions options;
    options.data_dir = dir_;
    options.signal_task = link_.starter();
    app_ = std::make_shared<App>();
    app_->core = molvex_core::core_start(runtime_.executor(), std::move(options));
    app_->executor = runtime_.executor();
    app_->data_dir = dir_;
    app_->shell = shell_;
    molvex_core::set_ui_sink(app_->core, make_ui_sink(app_));
    link_.set_connected(true);
    molvex_core::CoreLock lock(app_->core);
    // Both sessions are put into the core already active and subscribed, so incoming signals reach
    // their viewer windows without a handshake.
    for (const char* conn : {kConn, kMarkConn}) {
      auto s = molvex_core::new_outgoing_session(conn, kPeer);
      s.state = molvex_core::OutgoingState::active;
      s.subscribed = true;
      lock->outgoing.push_back(std::move(s));
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void signal(const char* conn, const Json& data) {
    link_.emit(molvex_core::signal_event::Message{
        Json{{"type", "signal"}, {"connId", conn}, {"from", kPeer}, {"data", data}}});
  }
  // Returns once the page events of everything signalled before have been emitted: the loop and
  // the pump keep their order, and the marker's window never falls behind.
  void sync(int n) {
    signal(kMarkConn, Json{{"kind", "toast"}, {"msg", std::to_string(n)}});
    const std::string label = std::string("viewer-") + kMarkConn;
    // Polls for up to 3000 × 10 ms, which is 30 seconds. Marker n is the nth toast on the marker
    // window, so earlier markers count too.
    for (int i = 0; i < 3000; ++i) {
      int marks = 0;
      for (const auto& e : shell_->emitted()) marks += e.label == label ? 1 : 0;
      if (marks >= n) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "marker " << n << " never reached the page";
  }
  std::vector<SlowPageShell::Emitted> flooded() {
    std::vector<SlowPageShell::Emitted> out;
    for (auto& e : shell_->emitted())
      if (e.label == std::string("viewer-") + kConn) out.push_back(std::move(e));
    return out;
  }

  molvex_core::Runtime runtime_{2};
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("molvex-flood-" + std::to_string(::getpid()));
  molvex_core::testing::LoopbackSignal link_;
  std::shared_ptr<SlowPageShell> shell_ = std::make_shared<SlowPageShell>();
  AppHandle app_;
};

TEST_F(PageFloodTest, AFloodOfSignalsStaysWithinThePagesFlightAndTheUserCanStillEnd) {
  // Each padded message is about 130 KB.
  const std::string filler(130000, 'x');
  const Json unknown{{"kind", "x-flood"}, {"pad", filler}};
  const Json big_ice{{"kind", "ice"}, {"candidate", {{"candidate", filler}}}};
  const Json small_ice{{"kind", "ice"}, {"candidate", {{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}}}};
  // There are three waves: messages of an unknown kind, oversized candidates and ordinary
  // candidates. Every page event that gets through must be an ice one.
  for (int i = 0; i < 300; ++i) signal(kConn, unknown);
  for (int i = 0; i < 40; ++i) signal(kConn, big_ice);
  for (int i = 0; i < 400; ++i) signal(kConn, small_ice);
  sync(1);

  std::size_t bytes = 0;
  for (const auto& e : flooded()) {
    EXPECT_EQ(e.kind, "ice");
    bytes += e.bytes;
  }
  // Whatever got through stays within both the count limit and the byte limit of messages awaiting
  // the page.
  EXPECT_LE(flooded().size(), molvex_core::kPageFlightMessages);
  EXPECT_LE(bytes, molvex_core::kPageFlightBytes);

  // The page catches up: candidates reach it again.
  const std::size_t before = flooded().size();
  // Answering the held acknowledgements frees the flight, so exactly one more candidate gets
  // through.
  shell_->run_page();
  signal(kConn, small_ice);
  sync(2);
  EXPECT_EQ(flooded().size(), before + 1);

  // The flood goes on; the user closes the window and the host is told at once.
  for (int i = 0; i < 300; ++i) signal(kConn, small_ice);
  (void)link_.take_sent();
  // Closing must send bye with reason user at once, even while the flight is full. take_sent just
  // before the close discards earlier messages, so only messages sent from the close on are
  // checked.
  ASSERT_TRUE(molvex_core::cmd_viewer_close(app_->core, std::string("viewer-") + kConn, Json("user")));
  bool bye = false;
  for (const Json& m : link_.take_sent()) bye |= m.value("type", "") == "bye" && m.value("reason", "") == "user";
  EXPECT_TRUE(bye);
  sync(3);
  // This is checked after marker 3, which reaches the page only after the events signalled before
  // it.
  EXPECT_EQ(shell_->closed(), std::vector<std::string>{std::string("viewer-") + kConn});
}

}  // namespace
}  // namespace molvex_app
