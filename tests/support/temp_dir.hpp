#pragma once
// Test fixtures: a temporary directory removed afterwards, an environment-variable guard,
// and a temp data home so no test ever touches the real home folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Variables set one after another for a while, restored last first: a variable set twice gets
// back the value it had before the first, not the one between (a vector of guards would restore
// in the order they were set and leave the middle value behind for the cases that follow).
class EnvGuards {
 public:
  EnvGuards() = default;
  ~EnvGuards() {
    while (!guards_.empty()) guards_.pop_back();
  }
  EnvGuards(const EnvGuards&) = delete;
  EnvGuards& operator=(const EnvGuards&) = delete;
  void set(std::string name, std::optional<std::string> value) {
    guards_.push_back(std::make_unique<EnvGuard>(std::move(name), std::move(value)));
  }

 private:
  std::vector<std::unique_ptr<EnvGuard>> guards_;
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
