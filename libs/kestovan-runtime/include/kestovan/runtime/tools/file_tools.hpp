#pragma once
// The plain file tools: file_read, file_write and file_list, and the two path resolvers other
// tools share (`resolve_file_path` for writing, `resolve_file_path_read` for reading).
//
// The tools need a workspace: every path is confined to it (reads also to the PLIX library
// and the data home) and then opened beneath its root, so a link swapped in after the check
// cannot lead outside. file_write replaces a file through a temporary sibling and a rename,
// keeping its permission bits: a crash leaves the old content or the new, never a mix.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools {

// file_read refuses files larger than this; the refusal names it in megabytes.
inline constexpr std::uint64_t kFileReadLimitBytes = 2'000'000;

// The write side. With a workspace root: the workspace confinement's answer. Without one: the
// path text itself, unless it has a ".." part or a NUL byte.
std::expected<std::filesystem::path, std::string> resolve_file_path(
    std::string_view path, const std::optional<std::filesystem::path>& workspace_root);

// The read side: ".." parts are refused first, on the text as given; with a workspace root the
// read-side confinement decides (the "plix-library/" prefix included); without one the path
// text itself.
std::expected<std::filesystem::path, std::string> resolve_file_path_read(
    std::string_view path, const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& library_dir);

// Whether a model abbreviated the content: the excerpt (16 bytes around the first marker in
// the fixed marker order, cut on character boundaries, line feeds as spaces, trimmed) or
// nothing.
std::optional<std::string> detect_truncation_placeholder(std::string_view content);

// The tool bodies. The file-system work runs on the blocking pool.
boost::asio::awaitable<ToolOutcome> tool_file_read(const nlohmann::json& input,
                                                   std::optional<std::filesystem::path> workspace_root,
                                                   std::optional<std::filesystem::path> library_dir);
boost::asio::awaitable<ToolOutcome> tool_file_write(const nlohmann::json& input,
                                                    std::optional<std::filesystem::path> workspace_root);
boost::asio::awaitable<ToolOutcome> tool_file_list(const nlohmann::json& input,
                                                   std::optional<std::filesystem::path> workspace_root,
                                                   std::optional<std::filesystem::path> library_dir);

}  // namespace kestovan::runtime::tools
