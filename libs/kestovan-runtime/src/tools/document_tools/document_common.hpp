#pragma once
// What the two document tools share.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/runtime/tools/workspace_sandbox.hpp"

namespace kestovan::runtime::tools::document_tools {

// The read-side resolution of the file tools ("..", then the confinement), kept as the
// confined path so the file is opened beneath its root.
std::expected<ConfinedPath, std::string> confine_document_read(std::string_view path,
                                                               const std::filesystem::path& root,
                                                               const std::optional<std::filesystem::path>& library);

// Whether a formula reaches outside the workbook: another workbook or a path, DDE, or a
// function that fetches, links or calls out.
bool formula_reaches_outside(std::string_view formula);

// The refusal of a call made without a workspace.
std::string document_tool_needs_root(std::string_view tool);

}  // namespace kestovan::runtime::tools::document_tools
