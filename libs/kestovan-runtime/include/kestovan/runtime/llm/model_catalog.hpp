// The in-memory registry of LLM providers and models: which entry a model name stands for (by
// id, display name or alias, in any letter case, optionally within one provider), which
// providers have usable credentials, each provider's default model, the user's custom models
// in custom_models.json, base-URL overrides, and models discovered on running servers.
//
// No locking of its own: the kernel keeps its one catalog behind a reader-writer lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestovan/types/model_catalog.hpp"

namespace kestovan::runtime::llm {

class ModelCatalog {
 public:
  ModelCatalog();

  const types::ModelCatalogEntry* find_model(std::string_view name) const;
  const types::ModelCatalogEntry* find_model_for_provider(std::string_view name, std::string_view provider) const;
  std::optional<std::string_view> resolve_alias(std::string_view alias) const;
  const types::ProviderInfo* get_provider(std::string_view id) const;
  std::optional<std::string> default_model_for_provider(std::string_view provider) const;
  std::vector<const types::ModelCatalogEntry*> available_models() const;

  void detect_auth();
  bool add_custom_model(types::ModelCatalogEntry entry);
  bool remove_custom_model(std::string_view id);
  std::size_t remove_all_models_for_provider(std::string_view provider);
  void merge_discovered_models_with_tier(std::string_view provider, const std::vector<std::string>& ids,
                                         types::ModelTier tier);
  void set_provider_url(std::string_view provider, std::string_view url);
  void apply_url_overrides(const std::map<std::string, std::string>& overrides);
  bool remove_provider_url(std::string_view provider);

  // Adds the file's entries. A missing file is ignored; an unreadable or malformed one is
  // reported in the log and remembered, so that the next save keeps it (see below).
  void load_custom_models(const std::filesystem::path& path);
  // Writes the custom entries through a ".tmp" sibling renamed over the path. When the file
  // there is malformed it is moved aside to "<name>.malformed" first, so the user's text is
  // never lost to an overwrite.
  std::expected<void, std::string> save_custom_models(const std::filesystem::path& path) const;

  const std::vector<types::ModelCatalogEntry>& models() const { return models_; }
  const std::vector<types::ProviderInfo>& providers() const { return providers_; }
  const std::unordered_map<std::string, std::string>& alias_map() const { return alias_map_; }
  // Why the last load_custom_models could not use its file, if it could not.
  const std::optional<std::string>& custom_models_error() const { return custom_models_error_; }

  // How detect_auth tells whether the Claude Code and Qwen Code tools are usable.
  struct CliProbes {
    std::function<bool()> claude_code_available;
    std::function<bool()> qwen_code_available;
  };
  static void set_cli_probes(CliProbes probes);

 private:
  void recount(std::string_view provider);
  // Rebuilds the lookup index below; every change to `models_` ends with it.
  void reindex();
  const std::vector<std::size_t>* indexed(const std::unordered_map<std::string, std::vector<std::size_t>>& index,
                                          const std::string& lowered) const;

  std::vector<types::ModelCatalogEntry> models_;
  // Lowered id and lowered display name to the positions in `models_` that carry it, in order:
  // a lookup (every turn makes some, mostly of names no entry has) is then one probe, not a
  // walk over the whole table.
  std::unordered_map<std::string, std::vector<std::size_t>> by_id_, by_name_;
  std::vector<types::ProviderInfo> providers_;
  std::unordered_map<std::string, std::string> alias_map_;
  // Custom-model files found malformed on load: a save moves them aside instead of overwriting.
  mutable std::vector<std::filesystem::path> malformed_files_;
  std::optional<std::string> custom_models_error_;
};

// The Codex command-line tool's stored credential, if it holds a usable one. Never logged.
std::optional<std::string> read_codex_credential();

}  // namespace kestovan::runtime::llm
