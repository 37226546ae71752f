/*
 * Tests the panic path. guarded runs a callable, catches a panic or any exception, logs a FATAL
 * report naming the current thread, and returns a labelled message. NamedThread runs a body on a
 * named thread and hands back the panic text from join. All tests share one process-wide logger
 * that log_file installs lazily; it also marks the calling thread as main, so every test that
 * reads the log calls log_file first.
 */
#include "core/base/panic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/named_thread.hpp"
#include "core/base/thread_name.hpp"

namespace fs = std::filesystem;

namespace {

// The process-wide logger is set once; every test here reads the same file.
fs::path log_file() {
  // The static initialiser runs once per process, so install and mark_main_thread run on whichever
  // thread first calls log_file. The tests call it from the gtest thread, which is why the
  // main-thread test expects "main".
  static fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("molvex-panic-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    molvex_core::log::LoggerConfig config;
    config.path = dir / "molvex.log";
    EXPECT_TRUE(molvex_core::log::install(config));
    molvex_core::mark_main_thread();
    return config.path.value();
  }();
  return path;
}

std::string log_text() {
  std::ifstream in(log_file());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Panic, UnnamedThreadIsReportedAsQuestionMark) {
  log_file();
  std::optional<std::string> caught;
  // A plain std::thread has no name set, so the report shows "?". guarded returns its label, a
  // fixed suffix and then the panic text.
  std::thread([&] { caught = molvex_core::guarded("编码线程", [] { molvex_core::panic("boom one"); }); }).join();
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(*caught, "编码线程异常：boom one");
  std::string text = log_text();
  EXPECT_NE(text.find(" FATAL panic（线程 ?）: panicked at "), std::string::npos) << text;
  // The report spans two lines: the location after "panicked at", a colon and a newline, then the
  // message.
  EXPECT_NE(text.find(":\nboom one\n"), std::string::npos) << text;
}

TEST(Panic, NamedThreadKeepsItsNameAndPanicText) {
  log_file();
  molvex_core::NamedThread worker("molvex-encoder", [](std::stop_token) { molvex_core::panic("boom two"); });
  // join returns the bare panic text, without any label.
  EXPECT_EQ(worker.join(), std::optional<std::string>("boom two"));
  EXPECT_NE(log_text().find("FATAL panic（线程 molvex-encoder）: panicked at "), std::string::npos);
}

TEST(Panic, MainThreadAndForeignExceptions) {
  log_file();
  EXPECT_EQ(molvex_core::current_thread_name(), "main");
  auto caught = molvex_core::guarded("抓屏回调", [] { throw std::out_of_range("index 9"); });
  EXPECT_EQ(caught, std::optional<std::string>("抓屏回调异常：index 9"));
  // A standard exception carries no location, so "<exception>" is written where the location goes
  // and what() becomes the message.
  EXPECT_NE(log_text().find("FATAL panic（线程 main）: panicked at <exception>:\nindex 9"), std::string::npos);
  // Throwing a non-exception value gives the label with a fixed unknown-error text. A body that
  // returns normally gives nullopt.
  EXPECT_EQ(molvex_core::guarded("x", [] { throw 42; }), std::optional<std::string>("x异常：未知错误"));
  EXPECT_EQ(molvex_core::guarded("x", [] {}), std::nullopt);
}

// A body that does not end in time is let go; one that ends is joined.
TEST(Panic, NamedThreadJoinForIsBounded) {
  // Shared ownership lets the let-go body keep reading the flag after this test returns. Without
  // release it would run for up to 1000 × 10 ms = 10 s.
  auto release = std::make_shared<std::atomic<bool>>(false);
  molvex_core::NamedThread busy("molvex-busy", [release](std::stop_token) {
    for (int i = 0; i < 1000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // join_for gives up after 20 ms and lets the thread go, so the thread is no longer joinable.
  EXPECT_FALSE(busy.join_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(busy.joinable());
  *release = true;
  molvex_core::NamedThread quick("molvex-quick", [](std::stop_token) {});
  EXPECT_TRUE(quick.join_for(std::chrono::seconds(10)));
  EXPECT_FALSE(quick.joinable());
}

TEST(Panic, NamedThreadThatEndsNormally) {
  // The name is longer than the 15 characters Linux keeps for a thread name, yet the body expects
  // current_thread_name to return it whole.
  molvex_core::NamedThread worker("molvex-a-very-long-thread-name", [](std::stop_token stop) {
    EXPECT_EQ(molvex_core::current_thread_name(), "molvex-a-very-long-thread-name");
    while (!stop.stop_requested()) std::this_thread::yield();
  });
  worker.request_stop();
  EXPECT_EQ(worker.join(), std::nullopt);
}

#if defined(__SANITIZE_ADDRESS__)
// The hook writes its line and then leaves the fault to the handler that was there before it, so a
// checker's report (here ASan's, with the faulting address) still appears.
TEST(PanicDeathTest, AFaultStillReachesTheCheckersReport) {
  // EXPECT_DEATH runs the block in a child process, so installing the hook there leaves this
  // process's handlers unchanged.
  EXPECT_DEATH(
      {
        molvex_core::install_panic_hook();
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      "AddressSanitizer: SEGV on unknown address 0x000000000000");
}
#endif
