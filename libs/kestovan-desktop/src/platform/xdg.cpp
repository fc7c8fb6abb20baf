#include "platform/xdg.hpp"

#include <fstream>

#include "kestovan/base/file.hpp"

namespace kestovan::desktop::xdg {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

// Desktop-entry Exec quoting: every argument in double quotes, with \ " ` $ escaped.
std::string quote_exec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

fs::path config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  return home().value_or(fs::path("/tmp")) / ".config";
}

std::expected<fs::path, std::string> app_config_dir(const std::string& app_id) {
  if (!std::getenv("XDG_CONFIG_HOME") && !home()) return std::unexpected(std::string("unknown path"));
  return config_home() / app_id;
}

std::optional<fs::path> downloads_dir() {
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x == '/') return fs::path(x);
  auto h = home();
  if (!h) return std::nullopt;
  // The user's folder list, when xdg-user-dirs wrote one.
  std::ifstream in(config_home() / "user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("XDG_DOWNLOAD_DIR=\"")) continue;
    std::string v = line.substr(18);
    if (!v.empty() && v.back() == '"') v.pop_back();
    if (v.starts_with("$HOME")) return *h / v.substr(v.size() > 5 && v[5] == '/' ? 6 : 5);
    if (v.starts_with("/")) return fs::path(v);
  }
  return *h / "Downloads";
}

fs::path autostart_entry(const std::string& app_id) { return config_home() / "autostart" / (app_id + ".desktop"); }

std::expected<bool, std::string> autostart_enabled(const std::string& app_id) {
  std::error_code ec;
  const bool exists = fs::exists(autostart_entry(app_id), ec);
  if (ec) return std::unexpected(ec.message());
  return exists;
}

std::expected<void, std::string> set_autostart(const std::string& app_id, bool enabled,
                                               const std::vector<std::string>& args) {
  const fs::path entry = autostart_entry(app_id);
  std::error_code ec;
  if (!enabled) {
    fs::remove(entry, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  std::string exec = quote_exec(self.string());
  for (const auto& a : args) exec += " " + quote_exec(a);
  const std::string text = "[Desktop Entry]\nType=Application\nName=Kestovan\nExec=" + exec +
                           "\nX-GNOME-Autostart-enabled=true\nNoDisplay=false\n";
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto w = base::write_file_atomic(entry, text); !w) return std::unexpected(w.error().message());
  return {};
}

}  // namespace kestovan::desktop::xdg
