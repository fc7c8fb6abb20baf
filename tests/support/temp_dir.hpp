#pragma once
// Test fixtures: a temporary directory removed afterwards, an environment-variable guard,
// and a temp data home so no test ever touches the real home folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestovan::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temp directory that is also HOME and KESTOVAN_HOME (data home at <tmp>/home/.kestovan).
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_home() const { return data_home_; }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path data_home_;
  EnvGuard home_guard_;
  EnvGuard kestovan_guard_;
  EnvGuard duskwell_guard_;
};

// A GoogleTest fixture giving each test its own temp data home.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHome temp_home;
};

}  // namespace kestovan::test
