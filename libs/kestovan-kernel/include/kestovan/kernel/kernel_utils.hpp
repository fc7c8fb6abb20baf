#pragma once
// Small functions several kernel operations share: laying out an agent's workspace, finding
// programs on the search path (and the uvx launcher), the host name, and the embedding
// model that goes with a provider. All are synchronous and keep no state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/kernel/error.hpp"

namespace kestovan::kernel {

// Creates the folders data, output, sessions, skills, logs and memory (with parents) and
// rewrites the stamp AGENT.json. The first folder that cannot be created fails the call
// with "Internal error: Failed to create workspace dir {workspace}/{folder}: {reason}"; a
// failed stamp write is ignored.
KernelResult<void> ensure_workspace(const std::filesystem::path& workspace);

// The stamp's JSON text: keys sorted, two-space indentation, no final line feed.
std::string workspace_stamp_json(const std::filesystem::path& workspace);

// True when an entry of PATH (empty entries skipped) holds a regular file of that name.
bool which_binary(std::string_view name);

// "uvx" when it is on the search path, else HOME/.local/bin/uvx when that is a regular file.
std::optional<std::string> first_uvx_command();

// The output of the `hostname` program, trimmed (possibly empty); nothing when it cannot run
// or prints something that is not UTF-8.
std::optional<std::string> gethostname();

// The embedding model of a provider (exact, case-sensitive match); "text-embedding-3-small"
// for any other name.
std::string_view default_embedding_model_for_provider(std::string_view provider);

// A switch variable counts as on when its value, trimmed and lower-cased (ASCII), is "1",
// "on", "yes" or "true".
bool env_switch_on(std::string_view name);

// UTC now in RFC 3339 with a numeric zero offset: "2026-03-01T10:15:30.123+00:00".
std::string rfc3339_utc_offset_now();

}  // namespace kestovan::kernel
