// secrets.env: read into the daemon's published environment, and edited line by line.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestovan/api/channel_bridge/channel_bridge.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::api {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// Whole file through "<name>.tmp", owner read-write only, renamed over the target.
std::expected<void, std::string> write_private(const fs::path& path, const std::string& data) {
  const fs::path tmp = base::tmp_sibling(path);
  auto fd = base::open_replacement(tmp, path, 0600);
  if (!fd) return std::unexpected(fd.error().message());
  bool ok = ::fchmod(*fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(*fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(*fd) == 0;
  const int err = errno;
  ::close(*fd);
  if (!ok) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return std::unexpected(std::string(std::strerror(err)));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(ec.message());
  base::sync_directory(path.parent_path());
  return {};
}

std::expected<std::vector<std::string>, std::string> lines_without(const fs::path& path, std::string_view name) {
  std::vector<std::string> kept;
  std::error_code ec;
  if (!fs::exists(path, ec)) return kept;
  auto text = base::read_file(path);
  if (!text) return std::unexpected(text.error().message());
  const std::string prefix = std::string(name) + "=";
  for (auto& line : split_lines(*text))
    if (!line.starts_with(prefix)) kept.push_back(std::move(line));
  return kept;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_secrets_env(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& raw : split_lines(text)) {
    std::string_view line = base::utf8::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = base::utf8::trim(line.substr(0, eq));
    std::string_view value = base::utf8::trim(line.substr(eq + 1));
    if (name.empty()) continue;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

bool publish_secrets_env(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) return false;
  for (auto& [name, value] : parse_secrets_env(*text)) types::publish_process_env(std::move(name), std::move(value));
  return true;
}

std::expected<void, std::string> write_secret_env(const fs::path& path, std::string_view name, std::string_view value) {
  const std::string_view trimmed = base::utf8::trim(value);
  if (trimmed.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string(
        "secret value contains newline characters — paste the token without surrounding text or line breaks"));
  auto lines = lines_without(path, name);
  if (!lines) return std::unexpected(lines.error());
  lines->push_back(fmt::format("{}={}", name, trimmed));
  if (!path.has_parent_path()) return std::unexpected(std::string("secrets.env has no parent directory"));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return write_private(path, joined(*lines));
}

std::expected<void, std::string> remove_secret_env(const fs::path& path, std::string_view name) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto lines = lines_without(path, name);
  if (!lines) return std::unexpected(lines.error());
  return write_private(path, joined(*lines));
}

}  // namespace kestovan::api
