#pragma once
// The script_detect tool: a read-only scan of the workspace for likely entry points (script
// files and the scripts of package.json), ranked, as compact JSON.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools {

inline constexpr std::size_t kScriptDetectMaxEntries = 8000;
inline constexpr int kScriptDetectMaxDepth = 8;
inline constexpr std::size_t kScriptDetectMaxResults = 20;

boost::asio::awaitable<ToolOutcome> tool_script_detect(const nlohmann::json& input,
                                                       std::optional<std::filesystem::path> workspace_root);

}  // namespace kestovan::runtime::tools
