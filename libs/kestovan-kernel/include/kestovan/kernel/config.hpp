#pragma once
// config.toml as a file: where it is, how it is read (include files, text repair, key moves,
// schema migrations), what a missing or broken file gives, reading it for partial rewrites,
// writing its schema version back, and how every rewrite reaches the disk.
//
// Loading never fails: a missing, unreadable or unparsable file, or one that does not fit
// the configuration model, gives the built-in defaults; a broken include gives the root
// file alone. `load_config_reported` also says which of these happened, so that boot and
// reload can refuse to run on defaults they did not ask for.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "kestovan/base/value.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::uint32_t kConfigIncludeDepthLimit = 10;
inline constexpr std::uint32_t kCurrentConfigSchemaVersion = 1;
inline constexpr std::string_view kCurrentDefaultModel = "nvidia/nemotron-3-super-120b-a12b:free";
inline constexpr std::string_view kDesktopFallbackModel = "meta-llama/llama-3.1-8b-instruct:free";

// How a load went.
enum class ConfigLoadStatus {
  Loaded,      // the file and all its includes
  RootOnly,    // an include failed: the root file alone
  Missing,     // no file: the defaults
  Unreadable,  // the defaults, because the file could not be read (or is not UTF-8)
  Unparsable,  // the defaults, because the file is not valid TOML
  DoesNotFit,  // the defaults, because the merged table does not fit the configuration
};

struct ConfigLoadReport {
  ConfigLoadStatus status = ConfigLoadStatus::Loaded;
  std::string reason;  // the error text behind any status but Loaded and Missing

  bool used_defaults() const { return status != ConfigLoadStatus::Loaded && status != ConfigLoadStatus::RootOnly; }
};

struct LoadedConfig {
  types::KernelConfig config;
  ConfigLoadReport report;
};

// An error of the reading and writing operations, shown by its message.
struct ConfigFileError {
  enum class Kind { Io, InvalidData, Toml };
  Kind kind = Kind::Io;
  std::error_code code;  // the system error of an I/O failure
  std::string message;

  const std::string& to_string() const { return message; }
};

// The data home joined with "config.toml".
std::filesystem::path default_config_path();

// Loads the configuration (absent path: the default one). Only the text repair is ever
// written back before parsing; a failed load changes the file no further.
types::KernelConfig load_config(const std::optional<std::filesystem::path>& path = std::nullopt);
LoadedConfig load_config_reported(const std::optional<std::filesystem::path>& path = std::nullopt);

// Merges the files named by `value`'s `include` array under it, recursively. Each include
// is relative, inside `dir` after links are resolved, at most ten levels deep and used once
// in the whole tree (`visited` holds canonical paths). On failure `value` is untouched.
std::expected<void, std::string> resolve_config_includes(base::Value& value, const std::filesystem::path& dir,
                                                         std::set<std::filesystem::path>& visited, std::uint32_t depth);

// Tables merge key by key; anything else (arrays included) is replaced by the overlay.
void deep_merge_toml(base::Value& base, const base::Value& overlay);

void apply_config_schema_migrations(types::KernelConfig& config, const std::filesystem::path& path);
void migrate_legacy_openrouter_default_model(types::KernelConfig& config);

// Sets the root `config_schema_version` key of the file and rewrites it whole (comments and
// layout are lost; includes are not followed).
std::expected<void, ConfigFileError> persist_config_schema_version_line(const std::filesystem::path& path,
                                                                        std::uint32_t version);

// The root table of the file as it stands (repaired first), for callers that edit one
// section and write the file back. A missing or blank file reads as an empty table.
std::expected<base::Value, ConfigFileError> parse_config_toml_file(const std::filesystem::path& path);

// Writes `text` to a temporary sibling (extension "toml.tmp"), flushes it and renames it
// over `path`, creating missing parent folders. When the rename fails the target is left
// as it was, the temporary file is removed and the error returned.
std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view text);

// The desktop's OpenRouter default model and single fallback, in memory only.
void apply_desktop_bundled_llm_defaults(types::KernelConfig& config);

}  // namespace kestovan::kernel
