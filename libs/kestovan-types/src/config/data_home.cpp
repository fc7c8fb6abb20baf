#include "kestovan/types/config/data_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/env_text.hpp"
#include "kestovan/base/log.hpp"

namespace kestovan::types {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_variable() {
  if (auto k = detail::env_text("KESTOVAN_HOME")) return fs::path(*k);
  if (auto d = detail::env_text("DUSKWELL_HOME")) return fs::path(*d);
  return std::nullopt;
}

fs::path temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return fs::path(t);
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (!ec && !p.empty()) return p;
  return fs::path("/tmp");
}

fs::path user_home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return fs::path(found->pw_dir);
  return temp_folder();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Prepares <home>/.kestovan, moving <home>/.duskwell there when only that one exists.
std::expected<DataHomeOutcome, std::error_code> prepare_data_home(const fs::path& home) {
  const fs::path current = home / ".kestovan";
  const fs::path legacy = home / ".duskwell";
  if (is_dir(current)) return DataHomeOutcome::Present;

  auto log = base::logger("types");
  if (is_dir(legacy)) {
    std::error_code ec;
    fs::rename(legacy, current, ec);
    if (ec) {
      log->warn("Could not rename ~/.duskwell to ~/.kestovan; using legacy ~/.duskwell error={}", ec.message());
      return std::unexpected(ec);
    }
    log->info("Migrated ~/.duskwell \u2192 ~/.kestovan");
    return DataHomeOutcome::Migrated;
  }

  std::error_code ec;
  fs::create_directories(current, ec);
  if (ec) return std::unexpected(ec);
  // The data home holds credentials, the vault and conversation databases: keep it
  // private to the user rather than readable by every local account.
  std::error_code perm_ec;
  fs::permissions(current, fs::perms::owner_all, fs::perm_options::replace, perm_ec);
  log->info("Created ~/.kestovan data directory");
  return DataHomeOutcome::Created;
}

}  // namespace

std::expected<DataHomeOutcome, std::error_code> ensure_kestovan_data_home() {
  if (home_variable()) return DataHomeOutcome::VariableSet;
  return prepare_data_home(user_home());
}

std::filesystem::path duskwell_home_dir() {
  if (auto v = home_variable()) return *v;
  const fs::path home = user_home();
  (void)prepare_data_home(home);
  fs::path current = home / ".kestovan";
  if (is_dir(current)) return current;
  return home / ".duskwell";
}

std::filesystem::path default_skills_workspace_path() { return duskwell_home_dir() / "skills-workspace"; }

}  // namespace kestovan::types
