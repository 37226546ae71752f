#pragma once
// A throw-away certificate authority and server certificates for TLS tests, written as PEM files.
#include <filesystem>
#include <string>
#include <vector>

namespace molvex_signal::testing {

struct TestCa {
  std::filesystem::path cert_file;  // trust this (SSL_CERT_FILE) to accept its leaves
  std::filesystem::path key_file;
};

struct TestLeaf {
  std::filesystem::path cert_file;  // the leaf followed by its CA
  std::filesystem::path key_file;
};

// EC P-256 keys, valid from an hour ago for a day. Throws on OpenSSL failure (tests only).
TestCa make_test_ca(const std::filesystem::path& dir, const std::string& name);
// names: DNS names and IP literals for the subjectAltName.
TestLeaf make_test_leaf(const TestCa& ca, const std::filesystem::path& dir, const std::string& file_stem,
                        const std::vector<std::string>& names);

// A fresh directory below the system temp folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace molvex_signal::testing
