#include "tools/path_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <system_error>
#include <vector>

#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::runtime::tools::detail {

namespace fs = std::filesystem;

namespace {

bool is_sqlite_name(std::string name) {
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  for (std::string_view ext : {".db", ".sqlite", ".sqlite3", ".db3"})
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  return false;
}

// config.toml and every file it includes (relative to its folder, at most 10 levels deep).
void collect_config_files(const fs::path& file, int depth, std::set<fs::path>& out) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(file, ec);
  if (ec || !out.insert(canonical).second || depth > 10) return;
  auto text = base::read_file(canonical);
  if (!text) return;
  auto doc = base::parse_toml(*text);
  if (!doc) return;
  const base::Value* include = doc->find("include");
  if (include == nullptr || !include->is_array()) return;
  for (const auto& item : include->items)
    if (item.is_string() && !item.text.empty())
      collect_config_files(canonical.parent_path() / item.text, depth + 1, out);
}

}  // namespace

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> lookup_data_home() {
  if (auto v = utf8_env("KESTOVAN_HOME")) return fs::path(*v);
  if (auto v = utf8_env("DUSKWELL_HOME")) return fs::path(*v);
  if (auto home = utf8_env("HOME")) return fs::path(*home) / ".kestovan";
  return std::nullopt;
}

bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> effective_path(const fs::path& path) {
  std::vector<fs::path> pending;
  for (const auto& c : path.relative_path()) pending.push_back(c);
  std::reverse(pending.begin(), pending.end());
  fs::path result = path.root_path().empty() ? fs::path("/") : path.root_path();
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    fs::path c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path next = result / c;
    if (missing) {
      result = std::move(next);
      continue;
    }
    std::error_code ec;
    auto st = fs::symlink_status(next, ec);
    if (ec || !fs::exists(st)) {
      missing = true;
      result = std::move(next);
      continue;
    }
    if (fs::is_symlink(st)) {
      if (++links > 40) return std::nullopt;
      auto target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      // The target's parts are resolved in place of the link, from its folder or from the root.
      if (target.is_absolute()) result = "/";
      std::vector<fs::path> parts;
      for (const auto& t : target.relative_path()) parts.push_back(t);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
      continue;
    }
    result = std::move(next);
  }
  return result;
}

bool is_protected_data_home_entry(const fs::path& path, const fs::path& data_home) {
  if (!path_within(path, data_home)) return false;
  fs::path rel = path.lexically_relative(data_home);
  if (rel.empty() || rel == ".") return false;
  static constexpr std::array<std::string_view, 6> kNames = {"secrets.env", ".env",        "vault.enc",
                                                             ".keyring",    "config.toml", "integrations.toml"};
  const std::string first = rel.begin()->string();
  for (auto n : kNames)
    if (first == n) return true;
  if (is_sqlite_name(path.filename().string())) return true;
  std::set<fs::path> config_files;
  collect_config_files(data_home / "config.toml", 0, config_files);
  for (const auto& f : config_files)
    if (path_within(path, f)) return true;
  return false;
}

std::string display_path(const fs::path& path) { return base::utf8::sanitize(path.native()); }

}  // namespace kestovan::runtime::tools::detail
