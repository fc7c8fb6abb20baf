#pragma once
// Foreign and alias tool names (capitalised agent-tool names, hyphenated file-system
// names, PLIX short forms) mapped onto the system's own tool names, and the name-level
// questions the tool policy asks. Every comparison is exact and case-sensitive except
// in `tool_name_matches_filter`, which trims and folds ASCII case.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::types {

// The canonical name: the name itself when it is a known built-in, else its alias
// target, else the name unchanged.
std::string normalize_tool_name(std::string_view name);

// The built-in name an alias stands for; absent when the name is not an alias.
std::optional<std::string_view> map_tool_name(std::string_view name);

// Whether the name is on the fixed list of known built-in tool names.
bool is_known_duskwell_tool(std::string_view name);

// Whether `name` matches `pattern`, where `*` matches any run of characters. The
// pattern is trimmed; both sides are compared with ASCII letters folded to lower case.
bool tool_name_matches_filter(std::string_view pattern, std::string_view name);

// Whether any pattern matches the canonical form of `name`; an empty list allows nothing.
bool tool_allowed_by_capability_list(std::string_view name, std::span<const std::string> patterns);

// Whether calls of this tool never wait for an operator's approval.
bool tool_exempt_from_operator_approval(std::string_view name);

// The known built-in names, in table order (for tests and diagnostics).
std::span<const std::string_view> known_duskwell_tools();

}  // namespace kestovan::types
