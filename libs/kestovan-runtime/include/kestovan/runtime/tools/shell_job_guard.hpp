#pragma once
// Keeps shell_exec from detaching or backgrounding work: that belongs to the managed processes.

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools {

// The command with every quote character, and every character inside quotes, replaced by one
// space (a multi-byte character by a single space).
std::string strip_quoted_regions(std::string_view command);

// None when the command may run, else the refusal. `argv_form`: the command runs without a shell,
// so a lone "&", ";" or "|" and any backgrounding ampersand are refused too.
std::optional<std::string> preflight_shell_job_control(std::string_view command, bool argv_form);

}  // namespace kestovan::runtime::tools
