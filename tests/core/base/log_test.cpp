/*
 * Checks the file logger end to end by reading back the files it writes. Each line is expected to
 * be a UTC timestamp with milliseconds, then a level or tag, then a message whose control
 * characters are escaped, so one call gives one line; the only exception is the line break a FATAL
 * report keeps. Other tests cover the target table built from directive text, rotation of a file
 * grown past 5 MiB into a single old file, and stderr still getting each line when the log file
 * can't be opened. Each test works in its own TempDir and reads files back as raw bytes through
 * read_file.
 */
#include "core/base/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using molvex_core::log::Directive;
using molvex_core::log::Level;
using molvex_core::log::Logger;
using molvex_core::log::LoggerConfig;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // The process id and the object's own address make the name differ between test processes and
    // between TempDirs that exist at the same time.
    path = fs::temp_directory_path() / ("molvex-log-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions are restored first because a test may leave the folder read-only, and
    // remove_all could not then delete what is inside. The error_code overloads keep the
    // destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, ignored);
    fs::remove_all(path, ignored);
  }
};

std::string read_file(const fs::path& p) {
  // Binary mode returns the bytes exactly as written, so escapes and UTF-8 text compare byte for
  // byte.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses the default directives and logs to the given file; to_stderr keeps whatever LoggerConfig
// starts with.
LoggerConfig defaults(const fs::path& file) {
  LoggerConfig config;
  config.directives = molvex_core::log::default_directives();
  config.path = file;
  return config;
}

}  // namespace

TEST(Logger, LineFormatAndTargets) {
  TempDir dir;
  Logger logger(defaults(dir.path / "molvex.log"));
  logger.log(Level::info, "molvex_core::session", "[session] 会话开始 a");
  // The first message already starts with a bracketed tag and is expected unchanged. This one has
  // no tag, and got[1] expects its target to be added in brackets.
  logger.log(Level::warn, "webrtc_ice::agent", "gathering failed");
  logger.write_line("PAGE", "[viewer] log hello");
  std::string text = read_file(dir.path / "molvex.log");
  // The timestamp is 24 characters ending in Z, followed by a space, so substr(25) below leaves
  // only the level and the message.
  std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (INFO|WARN|PAGE) .*)");
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    got.push_back(l.substr(25));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "INFO [session] 会话开始 a");
  EXPECT_EQ(got[1], "WARN [webrtc_ice::agent] gathering failed");
  EXPECT_EQ(got[2], "PAGE [viewer] log hello");
  // Only owner read and write (0600) are expected on the newly created log file.
  EXPECT_EQ(fs::status(dir.path / "molvex.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Logger, ControlCharactersInAMessageCannotForgeALine) {
  TempDir dir;
  Logger logger(defaults(dir.path / "molvex.log"));
  // A peer's bye reason with a forged line, a terminal escape, a tab and a NUL.
  static constexpr char kReason[] = "[session] bye a\n2026-01-01T00:00:00.000Z ERROR fake\r\x1b[2J\t\0end\x7f";
  // Passing the length keeps the embedded NUL and the bytes after it, which the const char*
  // constructor would cut off.
  logger.log(Level::info, "molvex_core::session", std::string(kReason, sizeof kReason - 1));
  logger.write_line("PAGE", "[viewer] two\nlines");
  logger.write_line("FATAL", "panic（线程 main）: panicked at a.cpp:1:2:\nboom\x1b");
  std::string text = read_file(dir.path / "molvex.log");
  std::vector<std::string> got;
  std::istringstream lines(text);
  // The fourth line is the FATAL report's continuation, which has no timestamp. It is only 8
  // characters long, so lines of 25 characters or fewer are kept whole instead of cut.
  for (std::string l; std::getline(lines, l);) got.push_back(l.size() > 25 ? l.substr(25) : l);
  ASSERT_EQ(got.size(), 4u) << text;
  // Each control character becomes visible text: newline, carriage return and tab by their letter
  // escapes, the others as a hex escape with two digits. The forged timestamp therefore stays
  // inside the INFO line.
  EXPECT_EQ(got[0], "INFO [session] bye a\\n2026-01-01T00:00:00.000Z ERROR fake\\r\\x1b[2J\\t\\x00end\\x7f");
  EXPECT_EQ(got[1], "PAGE [viewer] two\\nlines");
  // The panic report keeps its own line break; nothing else.
  EXPECT_EQ(got[2], "FATAL panic（线程 main）: panicked at a.cpp:1:2:");
  EXPECT_EQ(got[3], "boom\\x1b");
}

// The Unicode line ends and C1 controls are escaped like the C0 ones; their neighbours in UTF-8
// (other characters from U+00A0 and U+2000 on) are left alone.
TEST(Logger, UnicodeLineEndsAndC1ControlsAreEscaped) {
  TempDir dir;
  Logger logger(defaults(dir.path / "molvex.log"));
  struct Case {
    std::string text, written;
  };
  // The last case ends in a lone UTF-8 lead byte, which is expected to be written unchanged rather
  // than escaped or replaced.
  const Case cases[] = {
      {"a\u2028b", "a\\u2028b"},
      {"a\u2029b", "a\\u2029b"},
      {"a\u0085b\u0080\u009b[2J", "a\\u0085b\\u0080\\u009b[2J"},
      {"\u00a0é\u2027\u202a中", "\u00a0é\u2027\u202a中"},
      {"end\xc2", "end\xc2"},
  };
  for (const Case& c : cases) logger.write_line("PAGE", c.text);
  std::string text = read_file(dir.path / "molvex.log");
  std::vector<std::string> got;
  std::istringstream lines(text);
  // Offset 30 is the 25-character timestamp prefix plus "PAGE ", which leaves just the message to
  // compare.
  for (std::string l; std::getline(lines, l);) got.push_back(l.size() > 30 ? l.substr(30) : l);
  ASSERT_EQ(got.size(), std::size(cases)) << text;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].written) << i;
}

TEST(Logger, DirectiveTable) {
  LoggerConfig config;
  config.directives = molvex_core::log::default_directives();
  // Items are split on commas and trimmed, so " molvex_host=trace" still applies. A bare level
  // sets the default, and target=level adds or replaces a prefix rule. The items "bogus", "=warn"
  // and "x=loud" are expected to change none of the cases below.
  molvex_core::log::apply_log_items(config, "debug, molvex_host=trace,bogus,rtc=info,=warn,x=loud");
  Logger logger(std::move(config));
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {Level::warn, "rtc_dtls::conn", false},   // the longer directive wins over "rtc"
      {Level::error, "rtc_dtls::conn", true},
      {Level::info, "rtc_ice", true},           // "rtc=info" replaced the default WARN
      {Level::debug, "rtc_ice", false},
      {Level::warn, "webrtc::pc", true},
      {Level::info, "webrtc::pc", false},
      {Level::debug, "molvex_core::session", true},  // "debug" set the default
      {Level::trace, "molvex_core::session", false},
      {Level::trace, "molvex_host::video", true},
      {Level::off, "anything", false},
  };
  // Rules match targets by plain string prefix, so "rtc" covers "rtc_ice" as well as
  // "rtc_dtls::conn", and the longer matching prefix decides. Level::off is never enabled.
  for (const Case& c : cases) EXPECT_EQ(logger.enabled(c.level, c.target), c.enabled) << c.target;
}

TEST(Logger, RotatesPastFiveMiB) {
  TempDir dir;
  fs::path file = dir.path / "molvex.log";
  std::ofstream(dir.path / "molvex.old.log") << "older\n";
  std::ofstream(file) << std::string(5 * 1024 * 1024, 'x');  // exactly the limit: not yet rotated
  Logger logger(defaults(file));
  logger.write_line("INFO", "one");  // 5,242,880 before the line: written to the big file
  EXPECT_GT(fs::file_size(file), 5u * 1024 * 1024);
  logger.write_line("INFO", "two");  // past the limit: rotated first
  // After rotation the main file holds only the new line.
  EXPECT_EQ(read_file(file).substr(25), "INFO two\n");
  std::string old = read_file(dir.path / "molvex.old.log");
  // The old file holds the 5,242,880 filler bytes plus the 34-byte "one" line (25-character
  // prefix, "INFO one", newline). The earlier molvex.old.log was replaced.
  EXPECT_EQ(old.size(), 5u * 1024 * 1024 + 34);
  EXPECT_EQ(old.find("older"), std::string::npos);
}

TEST(Logger, ReadOnlyFolderStillWritesToStderr) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  // The owner may list the folder but not create entries in it, so opening the log file fails.
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  LoggerConfig config = defaults(dir.path / "molvex.log");
  config.to_stderr = true;
  Logger logger(std::move(config));
  testing::internal::CaptureStderr();
  logger.write_line("INFO", "still here");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("INFO still here"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / "molvex.log"));
}

TEST(Logger, MissingFolderStillWritesToStderr) {
  TempDir dir;
  LoggerConfig config = defaults(dir.path / "no-such-folder" / "molvex.log");
  config.to_stderr = true;
  Logger logger(std::move(config));
  testing::internal::CaptureStderr();
  logger.write_line("INFO", "still here");
  // A second line after the failed open checks that stderr keeps getting output once the file
  // could not be opened.
  logger.write_line("INFO", "and here");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("INFO still here"), std::string::npos);
  EXPECT_NE(err.find("INFO and here"), std::string::npos);
}
