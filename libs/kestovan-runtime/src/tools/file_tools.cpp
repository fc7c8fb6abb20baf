#include "kestovan/runtime/tools/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"
#include "tools/confined_io.hpp"
#include "tools/path_rules.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilePathTraversalDenied = "Path traversal denied: '..' components are forbidden";
constexpr std::size_t kTruncationExcerptContext = 16;

constexpr std::array<std::string_view, 10> kTruncationMarkers = {
    "truncated for brevity", "truncated for readability", "[... full content",      "[... rest of",
    "[... remaining",        "// ... rest of file ...",   "# ... rest of file ...", "<!-- truncated -->",
    "(content truncated)",   "...truncated...",
};

bool file_path_has_parent_part(std::string_view text) {
  const fs::path p{std::string(text)};
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

bool file_path_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The read side's confinement, with the ".." test first on the text exactly as given.
std::expected<ConfinedPath, std::string> confine_file_read(std::string_view path, const fs::path& root,
                                                           const std::optional<fs::path>& library) {
  if (file_path_has_parent_part(path)) return std::unexpected(std::string(kFilePathTraversalDenied));
  return confine_sandbox_path_read(path, root, library);
}

template <class Confine>
std::string file_tool_failure(const std::error_code& ec, Confine&& confine, std::string failure) {
  if (auto refusal = detail::escape_refusal(ec, confine)) return std::move(*refusal);
  return failure;
}

struct FileListingFailure {
  std::string text;
};

// The entries of an open directory, one line each ("name" or "name/"), in byte order.
// Read straight from the descriptor, rewound as a directory stream would be: no duplicate of it
// and no stream around it (a dup, a stat and a close fewer for every listing).
std::expected<std::vector<std::string>, FileListingFailure> file_listing_lines(int dir_fd) {
  auto failure = [](int e) { return std::unexpected(FileListingFailure{"Failed to read entry: " + base::os_error_text(e)}); };
  if (::lseek(dir_fd, 0, SEEK_SET) < 0) return failure(errno);
  alignas(dirent64) std::array<char, 32768> buf;
  std::vector<std::string> lines;
  for (;;) {
    const ssize_t got = ::getdents64(dir_fd, buf.data(), buf.size());
    if (got < 0) return failure(errno);
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      std::string line = base::utf8::sanitize(name);
      if (is_dir) line += '/';
      lines.push_back(std::move(line));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string join_listing_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string file_too_large_text(std::uint64_t size) {
  return fmt::format("File too large to read ({} bytes; max {} MB).", size, kFileReadLimitBytes / 1'000'000);
}

ToolOutcome file_read_blocking(const std::string& path_text, const fs::path& root,
                               const std::optional<fs::path>& library) {
  auto confine = [&] { return confine_file_read(path_text, root, library); };
  auto confined = confine();
  if (!confined) return std::unexpected(confined.error());
  const std::string shown = detail::display_path(confined->full());
  auto opened = detail::open_for_read(*confined);
  if (!opened) {
    return std::unexpected(
        file_tool_failure(opened.error(), confine,
                          fmt::format("Failed to read file {}: {}", shown, base::os_error_text(opened.error()))));
  }
  if (S_ISDIR(opened->st.st_mode)) {
    auto lines = file_listing_lines(opened->fd.get());
    if (!lines) return std::unexpected(lines.error().text);
    return fmt::format(
        "[file_read was given a directory at '{}'. Returned `file_list` output below; call `file_read` again with one "
        "of these entries.]\n{}",
        path_text, lines->empty() ? std::string("(empty)") : join_listing_lines(*lines));
  }
  if (S_ISREG(opened->st.st_mode) && static_cast<std::uint64_t>(opened->st.st_size) > kFileReadLimitBytes)
    return std::unexpected(file_too_large_text(static_cast<std::uint64_t>(opened->st.st_size)));
  auto bytes = detail::read_up_to(opened->fd.get(), kFileReadLimitBytes + 1);
  if (!bytes)
    return std::unexpected(fmt::format("Failed to read file {}: {}", shown, base::os_error_text(bytes.error())));
  if (bytes->size() > kFileReadLimitBytes) return std::unexpected(file_too_large_text(bytes->size()));
  if (base::utf8::is_valid(*bytes)) return std::move(*bytes);
  const std::string lowered = base::ascii_lower(shown);
  if (lowered.ends_with(".pdf") || bytes->starts_with("%PDF"))
    return fmt::format(
        "[PDF / binary document: {} bytes. file_read returns plain text only; use the document_extract tool for text, "
        "or export to text.]",
        bytes->size());
  return fmt::format("[Binary or non-UTF-8 file: {} bytes. For .xlsx/.docx/.pdf use document_extract.]", bytes->size());
}

ToolOutcome file_list_blocking(const std::string& path_text, const fs::path& root,
                               const std::optional<fs::path>& library) {
  auto confine = [&] { return confine_file_read(path_text, root, library); };
  auto confined = confine();
  if (!confined) return std::unexpected(confined.error());
  auto fd = open_confined(*confined, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) {
    return std::unexpected(
        file_tool_failure(fd.error(), confine,
                          fmt::format("Failed to list directory {}: {}", detail::display_path(confined->full()),
                                      base::os_error_text(fd.error()))));
  }
  auto lines = file_listing_lines(fd->get());
  if (!lines) return std::unexpected(lines.error().text);
  return join_listing_lines(*lines);
}

ToolOutcome file_write_blocking(const std::string& path_text, const std::optional<std::string>& content,
                                const fs::path& root) {
  auto confine = [&] { return confine_sandbox_path(path_text, root); };
  auto confined = confine();
  if (!confined) return std::unexpected(confined.error());
  if (!content) return std::unexpected(std::string("Missing 'content' parameter"));
  if (auto excerpt = detect_truncation_placeholder(*content)) {
    return std::unexpected(fmt::format(
        "Refused to write file: content contains a placeholder/truncation marker ('{}'). Re-emit `file_write` with the "
        "COMPLETE content of the file — do not summarize, abbreviate, or insert '...truncated...' markers. If the file "
        "is large, write it in multiple `apply_patch` chunks instead.",
        *excerpt));
  }
  auto written = detail::write_replacing(*confined, *content);
  if (!written) {
    const auto& f = written.error();
    std::string failure = f.folders_failed ? "Failed to create directories: " + base::os_error_text(f.ec)
                                           : "Failed to write file: " + base::os_error_text(f.ec);
    return std::unexpected(file_tool_failure(f.ec, confine, std::move(failure)));
  }
  return fmt::format("Successfully wrote {} bytes to {}", content->size(), detail::display_path(confined->full()));
}

std::string file_tool_needs_root(std::string_view tool) { return std::string(tool) + " requires a workspace root"; }

}  // namespace

std::expected<fs::path, std::string> resolve_file_path(std::string_view path,
                                                       const std::optional<fs::path>& workspace_root) {
  if (workspace_root) return resolve_sandbox_path(path, *workspace_root);
  if (file_path_has_parent_part(path)) return std::unexpected(std::string(kFilePathTraversalDenied));
  if (file_path_has_nul(path)) return std::unexpected(std::string("Invalid path: contains a NUL byte"));
  return fs::path(std::string(path));
}

std::expected<fs::path, std::string> resolve_file_path_read(std::string_view path,
                                                            const std::optional<fs::path>& workspace_root,
                                                            const std::optional<fs::path>& library_dir) {
  if (file_path_has_parent_part(path)) return std::unexpected(std::string(kFilePathTraversalDenied));
  if (workspace_root) return resolve_sandbox_path_read(path, *workspace_root, library_dir);
  if (file_path_has_nul(path)) return std::unexpected(std::string("Invalid path: contains a NUL byte"));
  return fs::path(std::string(path));
}

std::optional<std::string> detect_truncation_placeholder(std::string_view content) {
  const std::string lowered = base::utf8::to_lower(content);
  for (std::string_view marker : kTruncationMarkers) {
    const std::size_t at = lowered.find(marker);
    if (at == std::string::npos) continue;
    std::size_t begin = at > kTruncationExcerptContext ? at - kTruncationExcerptContext : 0;
    std::size_t end = at + marker.size() + kTruncationExcerptContext;
    begin = base::utf8::floor_char_boundary(content, std::min(begin, content.size()));
    end = base::utf8::floor_char_boundary(content, std::min(end, content.size()));
    std::string excerpt(content.substr(begin, end - begin));
    std::replace(excerpt.begin(), excerpt.end(), '\n', ' ');
    return std::string(base::utf8::trim(excerpt));
  }
  return std::nullopt;
}

boost::asio::awaitable<ToolOutcome> tool_file_read(const nlohmann::json& input, std::optional<fs::path> workspace_root,
                                                   std::optional<fs::path> library_dir) {
  auto path = detail::input_string(input, "path");
  if (!path) co_return std::unexpected(std::string("Missing 'path' parameter"));
  if (!workspace_root) co_return std::unexpected(file_tool_needs_root("file_read"));
  auto work = [path = std::move(*path), root = std::move(*workspace_root), library = std::move(library_dir)] {
    return file_read_blocking(path, root, library);
  };
  ToolOutcome out = co_await detail::run_tool_blocking(std::move(work));
  co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_file_write(const nlohmann::json& input,
                                                    std::optional<fs::path> workspace_root) {
  auto path = detail::input_string(input, "path");
  if (!path) co_return std::unexpected(std::string("Missing 'path' parameter"));
  if (!workspace_root) co_return std::unexpected(file_tool_needs_root("file_write"));
  auto work = [path = std::move(*path), content = detail::input_string(input, "content"),
               root = std::move(*workspace_root)] { return file_write_blocking(path, content, root); };
  ToolOutcome out = co_await detail::run_tool_blocking(std::move(work));
  co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_file_list(const nlohmann::json& input, std::optional<fs::path> workspace_root,
                                                   std::optional<fs::path> library_dir) {
  auto path = detail::input_string(input, "path");
  if (!path) co_return std::unexpected(std::string("Missing 'path' parameter"));
  if (!workspace_root) co_return std::unexpected(file_tool_needs_root("file_list"));
  auto work = [path = std::move(*path), root = std::move(*workspace_root), library = std::move(library_dir)] {
    return file_list_blocking(path, root, library);
  };
  ToolOutcome out = co_await detail::run_tool_blocking(std::move(work));
  co_return out;
}

}  // namespace kestovan::runtime::tools
