#include "kestovan/kernel/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kernel_log.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/config_toml_repair.hpp"
#include "kestovan/types/config/data_home.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;
using types::KernelConfig;

namespace {

constexpr std::array<std::string_view, 4> kLegacyOpenRouterModels = {
    "elephant-alpha", "google/gemini-2.5-flash", "openrouter/elephant-alpha", "openrouter/google/gemini-2.5-flash"};

// The whole file as UTF-8 text; the error is the system's (or the UTF-8 check's) text.
std::expected<std::string, std::string> read_utf8(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
  auto text = base::read_file(path);
  if (!text) return std::unexpected(text.error().message());
  if (!base::utf8::is_valid(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

// Whether `inner` lies inside `outer`, compared component by component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void remove_key(base::Value& table, std::string_view key) {
  std::erase_if(table.entries, [&](const auto& e) { return e.first.is_string() && e.first.text == key; });
}

// Runs the text repair and writes a changed text back; the repaired text is returned
// either way. `failed` and `repaired` are the log messages of the two outcomes.
std::string repair_and_persist(const fs::path& path, const std::string& text, std::string_view failed,
                               std::string_view repaired) {
  std::string fixed = repair_stale_mcp_env_continuations(text);
  if (fixed == text) return fixed;
  auto log = kernel_log();
  if (auto w = atomic_write(path, fixed); !w) {
    log->warn("{} error={} path={}", failed, w.error().message(), path.string());
  } else {
    log->info("{} path={}", repaired, path.string());
  }
  return fixed;
}

ConfigFileError io_error(std::error_code code) { return {ConfigFileError::Kind::Io, code, code.message()}; }
ConfigFileError invalid_data(std::string message) {
  return {ConfigFileError::Kind::InvalidData, std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

LoadedConfig defaults_because(ConfigLoadStatus status, std::string reason) {
  return {KernelConfig::defaults(), {status, std::move(reason)}};
}

}  // namespace

fs::path default_config_path() { return types::duskwell_home_dir() / std::string(kConfigFileName); }

types::KernelConfig load_config(const std::optional<fs::path>& path) { return load_config_reported(path).config; }

LoadedConfig load_config_reported(const std::optional<fs::path>& given) {
  auto log = kernel_log();
  const fs::path path = given ? *given : default_config_path();

  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    log->info("Config file not found, using defaults path={}", path.string());
    return defaults_because(ConfigLoadStatus::Missing, {});
  }

  auto raw = read_utf8(path);
  if (!raw) {
    log->warn("Failed to read config file, using defaults error={} path={}", raw.error(), path.string());
    return defaults_because(ConfigLoadStatus::Unreadable, raw.error());
  }
  const std::string text = repair_and_persist(
      path, *raw, "Could not persist repaired config.toml; continuing with in-memory repair",
      "Repaired stale MCP env array fragments in config.toml (invalid TOML from older PLIX bootstrap)");

  auto parsed = base::parse_toml(text);
  if (!parsed) {
    const std::string error = parsed.error().to_string();
    log->warn("Failed to parse config, using defaults error={} path={}", error, path.string());
    return defaults_because(ConfigLoadStatus::Unparsable, error);
  }
  base::Value root = std::move(*parsed);

  ConfigLoadReport report;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::set<fs::path> visited{canonical_or_same(path)};
  if (auto r = resolve_config_includes(root, dir, visited, 0); !r) {
    log->warn("Config include resolution failed, using root config only error={}", r.error());
    report = {ConfigLoadStatus::RootOnly, r.error()};
  }

  if (root.is_map()) {
    remove_key(root, "include");
    if (const base::Value* api = root.find("api"); api && api->is_map()) {
      const base::Value api_table = *api;
      for (std::string_view key : {"api_key", "api_listen", "log_level"}) {
        const base::Value* moved = api_table.find(key);
        if (root.find(key) == nullptr && moved != nullptr) {
          log->info("Migrating misplaced config field from [api] to root level key={}", key);
          root.set(std::string(key), *moved);
        }
      }
    }
  }

  auto config = base::from_value<KernelConfig>(root);
  if (!config) {
    const std::string error = config.error().to_string();
    log->warn("Failed to deserialize merged config, using defaults error={} path={}", error, path.string());
    return defaults_because(ConfigLoadStatus::DoesNotFit, error);
  }

  apply_config_schema_migrations(*config, path);
  config->apply_security_shell_guard_overrides();
  log->info("Loaded configuration path={}", path.string());
  return {std::move(*config), std::move(report)};
}

std::expected<void, std::string> resolve_config_includes(base::Value& value, const fs::path& dir,
                                                         std::set<fs::path>& visited, std::uint32_t depth) {
  if (depth > kConfigIncludeDepthLimit)
    return std::unexpected(fmt::format("Config include depth exceeded maximum of {}", kConfigIncludeDepthLimit));
  if (!value.is_map()) return {};
  const base::Value* includes = value.find("include");
  if (includes == nullptr || !includes->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : includes->items)
    if (item.is_string()) names.push_back(item.text);
  if (names.empty()) return {};

  auto log = kernel_log();
  base::Value accumulator = base::Value::map();
  for (const std::string& name : names) {
    if (name.starts_with('/')) return std::unexpected("Config include rejects absolute path: " + name);
    const fs::path relative(name);
    if (std::any_of(relative.begin(), relative.end(), [](const fs::path& c) { return c == ".."; }))
      return std::unexpected("Config include rejects path traversal: " + name);

    std::error_code ec;
    const fs::path included = fs::canonical(dir / relative, ec);
    if (ec) return std::unexpected(fmt::format("Config include '{}' cannot be resolved: {}", name, ec.message()));
    const fs::path canonical_dir = fs::canonical(dir, ec);
    if (ec) return std::unexpected(fmt::format("Config dir cannot be canonicalized: {}", ec.message()));
    if (!lies_inside(included, canonical_dir))
      return std::unexpected(fmt::format("Config include '{}' escapes config directory", name));
    if (!visited.insert(included).second) return std::unexpected("Circular config include detected: " + name);

    log->info("Loading config include include={}", name);
    auto text = read_utf8(included);
    if (!text) return std::unexpected(fmt::format("Failed to read config include '{}': {}", name, text.error()));
    auto parsed = base::parse_toml(*text);
    if (!parsed)
      return std::unexpected(fmt::format("Failed to parse config include '{}': {}", name, parsed.error().to_string()));

    base::Value child = std::move(*parsed);
    const fs::path child_dir = included.has_parent_path() ? included.parent_path() : dir;
    if (auto r = resolve_config_includes(child, child_dir, visited, depth + 1); !r) return r;
    if (child.is_map()) remove_key(child, "include");
    deep_merge_toml(accumulator, child);
  }

  base::Value own = value;
  remove_key(own, "include");
  deep_merge_toml(accumulator, own);
  value = std::move(accumulator);
  return {};
}

void deep_merge_toml(base::Value& base, const base::Value& overlay) {
  if (!base.is_map() || !overlay.is_map()) {
    base = overlay;
    return;
  }
  for (const auto& [key, value] : overlay.entries) {
    auto it = std::find_if(base.entries.begin(), base.entries.end(), [&](const auto& e) { return e.first == key; });
    if (it != base.entries.end())
      deep_merge_toml(it->second, value);
    else
      base.entries.emplace_back(key, value);
  }
}

void migrate_legacy_openrouter_default_model(KernelConfig& config) {
  if (config.default_model.provider != "openrouter") return;
  const std::string old(base::utf8::trim(config.default_model.model));
  if (std::find(kLegacyOpenRouterModels.begin(), kLegacyOpenRouterModels.end(), old) == kLegacyOpenRouterModels.end())
    return;
  kernel_log()->info("Migrating legacy OpenRouter default model to current bundled default old={} new={}", old,
                     kCurrentDefaultModel);
  config.default_model.model = std::string(kCurrentDefaultModel);
}

void apply_config_schema_migrations(KernelConfig& config, const fs::path& path) {
  auto log = kernel_log();
  const std::uint32_t on_disk = config.config_schema_version;
  if (on_disk > kCurrentConfigSchemaVersion) {
    log->warn(
        "config.toml schema version is newer than this binary; newer keys may be ignored file={} on_disk={} "
        "binary={}",
        path.string(), on_disk, kCurrentConfigSchemaVersion);
    return;
  }
  if (on_disk == 0) migrate_legacy_openrouter_default_model(config);
  config.config_schema_version = kCurrentConfigSchemaVersion;
  if (on_disk != 0 || !path_exists(path)) return;
  if (auto r = persist_config_schema_version_line(path, kCurrentConfigSchemaVersion); !r) {
    log->warn(
        "Could not persist config_schema_version to config.toml (in-memory migrations still applied) error={} "
        "path={}",
        r.error().message, path.string());
  } else {
    log->info("Updated config.toml schema version path={} from={} to={}", path.string(), on_disk,
              kCurrentConfigSchemaVersion);
  }
}

std::expected<void, ConfigFileError> persist_config_schema_version_line(const fs::path& path, std::uint32_t version) {
  auto raw = base::read_file(path);
  if (!raw) return std::unexpected(io_error(raw.error()));
  const std::string text =
      repair_and_persist(path, *raw,
                         "Could not persist repaired config.toml before schema version bump; using "
                         "in-memory repair",
                         "Repaired stale MCP env array fragments before config_schema_version update");
  auto parsed = base::parse_toml(text);
  if (!parsed) return std::unexpected(invalid_data("config.toml is not valid TOML: " + parsed.error().to_string()));
  base::Value root = std::move(*parsed);
  if (!root.is_map()) return std::unexpected(invalid_data("config root must be a TOML table"));
  root.set("config_schema_version", base::Value::from_uint(version));
  auto out = base::emit_toml(root);
  if (!out) return std::unexpected(invalid_data("config serialize failed: " + out.error()));
  if (auto w = atomic_write(path, *out); !w) return std::unexpected(io_error(w.error()));
  return {};
}

std::expected<base::Value, ConfigFileError> parse_config_toml_file(const fs::path& path) {
  if (!path_exists(path)) return base::Value::map();
  auto raw = base::read_file(path);
  if (!raw) return std::unexpected(io_error(raw.error()));
  const std::string text =
      repair_and_persist(path, *raw, "Could not persist repaired config.toml; parsing in-memory repair only",
                         "Repaired stale MCP env array fragments before partial config.toml rewrite");
  if (base::utf8::trim(text).empty()) return base::Value::map();
  auto parsed = base::parse_toml(text);
  if (!parsed) {
    return std::unexpected(ConfigFileError{ConfigFileError::Kind::Toml, {}, parsed.error().to_string()});
  }
  return std::move(*parsed);
}

void apply_desktop_bundled_llm_defaults(KernelConfig& config) {
  config.default_model.provider = "openrouter";
  config.default_model.model = std::string(kCurrentDefaultModel);
  config.default_model.api_key_env = "OPENROUTER_API_KEY";
  config.default_model.base_url.reset();
  types::FallbackProviderConfig fallback;
  fallback.provider = "openrouter";
  fallback.model = std::string(kDesktopFallbackModel);
  fallback.api_key_env.clear();
  config.fallback_providers = {std::move(fallback)};
}

}  // namespace kestovan::kernel
