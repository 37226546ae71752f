#pragma once
// Installs the process-wide logger once, writing to a scratch file, so tests can look for the lines
// a call wrote.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/log.hpp"

namespace molvex_media::testing {

class LogLines {
 public:
  static LogLines& instance() {
    static LogLines lines;
    return lines;
  }
  // Lines written since the previous call.
  std::vector<std::string> take() {
    molvex_core::log::flush();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> lines;
    std::size_t start = seen_;
    while (start < all.size()) {
      auto end = all.find('\n', start);
      if (end == std::string::npos) break;
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    seen_ = start;
    return lines;
  }
  // How many lines taken now contain `needle`.
  std::size_t count(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& line : take()) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  LogLines() {
    path_ = std::filesystem::temp_directory_path() / ("molvex-media-test-" + std::to_string(::getpid()) + ".log");
    molvex_core::log::LoggerConfig config;
    config.default_level = molvex_core::log::Level::debug;
    config.path = path_;
    molvex_core::log::install(config);
  }
  ~LogLines() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::filesystem::path path_;
  std::size_t seen_ = 0;
};

}  // namespace molvex_media::testing
