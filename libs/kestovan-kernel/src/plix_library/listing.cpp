#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "kernel_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/plix_library.hpp"

namespace kestovan::kernel::plix_library {

namespace fs = std::filesystem;

namespace {

bool is_program_file_name(const fs::path& name) {
  const std::string text = name.filename().string();
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(text).substr(dot + 1);
  return ext == "plix" || ext == "lang";
}

// A directory's identity, links followed, so a link back to an ancestor is seen as a repeat.
std::optional<std::pair<dev_t, ino_t>> directory_identity(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

std::expected<void, std::string> walk_dir(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& seen,
                                          std::vector<fs::path>& out) {
  if (auto id = directory_identity(dir); id && !seen.insert(*id).second) return {};
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / kSkipMarker, ec))) {
    kernel_log()->debug("Skipping plix-library subtree ({}) dir={}", kSkipMarker, dir.string());
    return {};
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("read_dir {}: {}", dir.string(), ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("read_dir entry: {}", ec.message()));
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {
      if (auto walked = walk_dir(entry, seen, out); !walked) return walked;
    } else if (is_program_file_name(entry)) {
      out.push_back(entry);
    }
  }
  if (ec) return std::unexpected(fmt::format("read_dir entry: {}", ec.message()));
  return {};
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> walk_plix_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  std::set<std::pair<dev_t, ino_t>> seen;
  if (auto walked = walk_dir(root, seen, out); !walked) return std::unexpected(std::move(walked.error()));
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> plix_source_first_hint(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(2048, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (!base::utf8::is_valid(head)) head.clear();
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = base::utf8::trim(line);
    if (!line.starts_with('#')) continue;
    const std::string_view hint = base::utf8::trim(line.substr(1));
    if (!hint.empty()) return std::string(base::utf8::take_chars(hint, 200));
  }
  return std::nullopt;
}

std::optional<nlohmann::json> read_plix_library_sync_metadata(const fs::path& home) {
  std::ifstream in(home / kLibraryDir / kSyncMetadataFile, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace kestovan::kernel::plix_library
