#pragma once
// Captures what the process-wide logger writes from now on: the first capture in a test executable
// installs the logger with a file in a fresh temporary folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/log.hpp"

namespace molvex_test {

class LogCapture {
 public:
  LogCapture() : start_(current().size()) {}

  // Everything logged since this capture began.
  std::string text() const {
    molvex_core::log::flush();
    std::string all = current();
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  // The folder is removed when the test executable exits.
  struct LogDir {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("molvex-test-log-" + std::to_string(::getpid()));
    LogDir() {
      std::filesystem::create_directories(dir);
      molvex_core::log::LoggerConfig config;
      config.default_level = molvex_core::log::Level::trace;
      config.path = dir / "molvex.log";
      molvex_core::log::install(config);
    }
    ~LogDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
  static std::filesystem::path file() {
    static const LogDir log_dir;
    return log_dir.dir / "molvex.log";
  }
  static std::string current() {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::size_t start_;
};

}  // namespace molvex_test
