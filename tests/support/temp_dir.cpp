#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kestovan::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestovan-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

namespace {
std::filesystem::path make_home(const TempDir& d) {
  auto home = d.path() / "home";
  std::filesystem::create_directories(home / ".kestovan");
  return home;
}
}  // namespace

TempHome::TempHome()
    : home_(make_home(dir_)),
      data_home_(home_ / ".kestovan"),
      home_guard_("HOME", home_.string()),
      kestovan_guard_("KESTOVAN_HOME", data_home_.string()),
      duskwell_guard_("DUSKWELL_HOME", std::nullopt) {}

}  // namespace kestovan::test
