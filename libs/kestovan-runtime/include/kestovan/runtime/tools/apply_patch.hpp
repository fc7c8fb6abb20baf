#pragma once
// The multi-file patch language agents edit workspace files with, and the apply_patch tool.
//
//   *** Begin Patch
//   *** Add File: notes/new.txt
//   +first line
//   *** Update File: src/app.py -> src/main.py
//   @@
//    context line
//   -old line
//   +new line
//   *** Delete File: old.txt
//   *** End Patch
//
// No line numbers: a hunk is found by its context and removed lines, first from where the
// previous hunk ended, then from the top, exactly before tolerating trailing blanks. Files keep
// their line ends (CRLF stays CRLF). Every path is confined to the workspace and every file
// is replaced through a temporary sibling and a rename; a failed operation is reported and the
// others still run.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools {

// One change of an update: lines stored without prefix and line end. Context after the first
// change is accepted by the parser but takes no part in matching.
struct Hunk {
  std::vector<std::string> context_before;
  std::vector<std::string> removed;
  std::vector<std::string> added;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

struct PatchAddFile {
  std::string path;
  std::string content;
  friend bool operator==(const PatchAddFile&, const PatchAddFile&) = default;
};
struct PatchUpdateFile {
  std::string path;
  std::vector<Hunk> hunks;
  std::optional<std::string> move_to;
  friend bool operator==(const PatchUpdateFile&, const PatchUpdateFile&) = default;
};
struct PatchDeleteFile {
  std::string path;
  friend bool operator==(const PatchDeleteFile&, const PatchDeleteFile&) = default;
};
using PatchOp = std::variant<PatchAddFile, PatchUpdateFile, PatchDeleteFile>;

struct PatchResult {
  std::vector<std::string> errors;  // one per failed operation, in patch order
  std::uint32_t files_added = 0;
  std::uint32_t files_updated = 0;
  std::uint32_t files_deleted = 0;
  std::uint32_t files_moved = 0;  // renames whose source is gone and target written

  // "1 added, 2 updated, 1 errors" (non-zero parts only), or "No changes applied".
  std::string summary() const;
};

// The operations in patch order, or the first syntax error.
std::expected<std::vector<PatchOp>, std::string> parse_patch(std::string_view text);

// The file text with every hunk applied, or the failure of the first hunk that matches nowhere.
std::expected<std::string, std::string> apply_hunks(std::string_view content, const std::vector<Hunk>& hunks);

// Carries the operations out one after another on the blocking pool, never stopping at a
// failure and rolling nothing back.
boost::asio::awaitable<PatchResult> apply_patch(std::vector<PatchOp> ops, std::filesystem::path workspace_root);

// The tool body: the summary, or "Patch partially applied: {summary}. Errors: {errors}".
boost::asio::awaitable<ToolOutcome> tool_apply_patch(const nlohmann::json& input,
                                                     std::optional<std::filesystem::path> workspace_root);

}  // namespace kestovan::runtime::tools
