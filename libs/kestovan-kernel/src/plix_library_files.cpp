#include "plix_library_files.hpp"

#include <fmt/core.h>

#include <fstream>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel::detail {

namespace fs = std::filesystem;

bool plix_skip_switch(std::string_view variable) {
  auto v = types::process_env(std::string(variable));
  return v && (*v == "1" || base::ascii_iequals(*v, "true"));
}

std::expected<void, std::string> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  return {};
}

std::expected<std::size_t, std::string> write_changed_files(const fs::path& dir, std::span<const EmbeddedFile> set) {
  std::size_t written = 0;
  for (const EmbeddedFile& file : set) {
    const fs::path target = dir / std::string(file.relative_path);
    if (auto made = create_dirs(target.parent_path()); !made) return std::unexpected(made.error());
    if (auto existing = base::read_file(target); existing && *existing == file.bytes) continue;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    if (!out) {
      const std::error_code ec(errno, std::system_category());
      return std::unexpected(fmt::format("write {}: {}", target.string(), ec.message()));
    }
    ++written;
  }
  return written;
}

}  // namespace kestovan::kernel::detail
