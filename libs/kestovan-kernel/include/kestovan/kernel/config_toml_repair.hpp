#pragma once
// Repair of config.toml text damaged by older PLIX bootstrap code: stale continuation lines
// of an `[[mcp_servers]]` entry's `env` array, left behind after the array was already
// closed (a lone "]", quoted strings followed by commas). TOML readers reject such a file,
// so it is mended at the text level before anything parses it. Pure text, no I/O.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestovan::kernel {

// In each `[[mcp_servers]]` block, finds the first "env = " line whose array is complete
// and valid and drops the stale lines that directly follow it; every other line passes
// through. Line ends come back as "\n" (so a CRLF text comes back changed).
std::string repair_stale_mcp_env_continuations(std::string_view text);

// Count of "[" minus count of "]", blind to strings and comments.
std::int32_t bracket_depth_delta(std::string_view text);

}  // namespace kestovan::kernel
