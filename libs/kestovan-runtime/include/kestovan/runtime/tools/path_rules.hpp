#pragma once
// Path rules shared by the shell path guard and the workspace confinement: the data home as
// the guards see it, the data home's entries no tool may touch (nor the desktop copy out), and
// component-wise containment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools::detail {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

// KESTOVAN_HOME, else DUSKWELL_HOME (each when set and valid UTF-8; an empty value counts as
// set), else $HOME/.kestovan; none without a home. Read at every call; nothing is created or moved.
std::optional<std::filesystem::path> lookup_data_home();

// `path` lies under `root` component by component (the root itself included).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// What the file system would reach through `path` (absolute): symbolic links of every existing
// part resolved, dangling ones too (through their target text), "." and ".." applied in turn,
// the missing rest appended as written. None when links loop.
std::optional<std::filesystem::path> effective_path(const std::filesystem::path& path);

// Whether `path` (resolved, beneath the resolved data home) names one of the data home's
// secrets or stores: secrets.env, .env, vault.enc, .keyring, config.toml and the files it
// includes, integrations.toml, and SQLite databases with their -wal, -shm and -journal files.
bool is_protected_data_home_entry(const std::filesystem::path& path, const std::filesystem::path& data_home);

// The path text with bytes that are not UTF-8 replaced, as messages show paths.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestovan::runtime::tools::detail
