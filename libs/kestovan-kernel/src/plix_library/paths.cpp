#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "kestovan/base/ascii.hpp"
#include "kestovan/kernel/plix_library.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel::plix_library {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& inner, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), inner.begin(), inner.end()).first == root.end();
}

std::expected<fs::path, std::string> canonical_library(const fs::path& home) {
  const fs::path library = home / kLibraryDir;
  std::error_code ec;
  fs::path canonical = fs::canonical(library, ec);
  if (ec) return std::unexpected(fmt::format("plix-library directory missing or inaccessible: {}", library.string()));
  return canonical;
}

fs::path candidate_under(const fs::path& library, std::string_view given) {
  return given.starts_with('/') ? fs::path(given) : library / given;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> on_search_path(std::string_view name) {
  auto path = types::process_env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && regular_file(fs::path(dir) / name)) return fs::path(dir) / name;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

std::string chain_without_job(const fs::path& home) {
  if (auto env = types::process_env("KESTOVAN_PLIX_BIN"); env && !env->empty()) return *env;
  if (std::ifstream in(home / kPlixBinCacheFile); in) {
    std::string line;
    std::getline(in, line);
    const std::string_view cached = base::ascii_trim(line);
    if (!cached.empty() && regular_file(fs::path(cached))) return std::string(cached);
  }
  if (const fs::path local = home / "bin" / "plix"; regular_file(local)) return local.string();
  return "plix";
}

}  // namespace

std::expected<fs::path, std::string> resolve_program_under_plix_library(const fs::path& home,
                                                                        std::string_view program) {
  auto library = canonical_library(home);
  if (!library) return std::unexpected(std::move(library.error()));
  const fs::path candidate = candidate_under(*library, program);
  std::error_code ec;
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return std::unexpected(fmt::format("PLIX program not found ({}): {}", ec.message(), candidate.string()));
  if (!inside(resolved, *library)) return std::unexpected(std::string("PLIX program path escapes plix-library"));
  if (!regular_file(resolved)) return std::unexpected(fmt::format("not a file: {}", resolved.string()));
  return resolved;
}

std::expected<fs::path, std::string> resolve_cwd_under_plix_library(const fs::path& home,
                                                                    const std::optional<std::string>& cwd) {
  auto library = canonical_library(home);
  if (!library) return std::unexpected(std::move(library.error()));
  if (!cwd) return *library;
  const fs::path candidate = candidate_under(*library, *cwd);
  std::error_code ec;
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return std::unexpected(fmt::format("cwd invalid ({}): {}", ec.message(), candidate.string()));
  if (!inside(resolved, *library)) return std::unexpected(std::string("cwd escapes plix-library"));
  if (!fs::is_directory(resolved, ec))
    return std::unexpected(fmt::format("cwd is not a directory: {}", resolved.string()));
  return resolved;
}

PlixBinary resolve_plix_binary(const fs::path& home, const std::optional<std::string>& preferred) {
  PlixBinary out{chain_without_job(home), false};
  if (!preferred || preferred->empty()) return out;
  const std::optional<fs::path> found =
      out.command.find('/') == std::string::npos ? on_search_path(out.command) : std::optional(fs::path(out.command));
  if (found && same_file(*preferred, *found))
    out.command = *preferred;
  else
    out.preferred_ignored = true;
  return out;
}

}  // namespace kestovan::kernel::plix_library
