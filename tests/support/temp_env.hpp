#pragma once
// A private temporary directory for a test, set as TMPDIR while the test runs, so that profile
// directories and the start-up sweep never touch another test's files.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace dalu::testing {

inline std::filesystem::path unique_temp_path(const std::string& stem) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(rng()));
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempTmpdir {
 public:
  TempTmpdir() : path_(unique_temp_path("dalu-test")), env_("TMPDIR", path_.string()) {
    std::filesystem::create_directories(path_);
  }
  ~TempTmpdir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  ScopedEnv env_;
};

}  // namespace dalu::testing
