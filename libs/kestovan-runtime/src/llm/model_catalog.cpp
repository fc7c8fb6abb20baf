#include "kestovan/runtime/llm/model_catalog.hpp"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/drivers/claude_code.hpp"
#include "kestovan/runtime/drivers/qwen_code.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/llm/builtin_catalog.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::llm {

using types::AuthStatus;
using types::ModelCatalogEntry;
using types::ModelTier;
using types::ProviderInfo;

namespace {

std::string lower(std::string_view s) { return base::utf8::to_lower(s); }

bool is_local_or_custom(const ModelCatalogEntry& e) {
  return e.tier == ModelTier::Local || e.tier == ModelTier::Custom;
}

std::mutex g_probe_mu;
ModelCatalog::CliProbes& probes() {
  static ModelCatalog::CliProbes p;
  return p;
}

// The test's probe when one is set, else the driver's own availability check.
bool cli_tool_available(std::function<bool()> ModelCatalog::CliProbes::* probe, bool (*driver_check)()) {
  std::function<bool()> f;
  {
    std::lock_guard lock(g_probe_mu);
    f = probes().*probe;
  }
  return f ? f() : driver_check();
}

std::filesystem::path normalized(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

}  // namespace

void ModelCatalog::set_cli_probes(CliProbes p) {
  std::lock_guard lock(g_probe_mu);
  probes() = std::move(p);
}

ModelCatalog::ModelCatalog() {
  models_ = builtin_models();
  for (auto& [alias, id] : builtin_aliases()) alias_map_[lower(alias)] = id;
  for (const auto& e : models_) {
    for (const auto& a : e.aliases) alias_map_.try_emplace(lower(a), e.id);
  }
  providers_ = builtin_providers();
  for (auto& p : providers_) recount(p.id);
  reindex();
}

void ModelCatalog::recount(std::string_view provider) {
  for (auto& p : providers_) {
    if (p.id != provider) continue;
    std::size_t n = 0;
    for (const auto& e : models_)
      if (e.provider == p.id) ++n;
    p.model_count = n;
    return;
  }
}

void ModelCatalog::reindex() {
  by_id_.clear();
  by_name_.clear();
  for (std::size_t i = 0; i < models_.size(); ++i) {
    by_id_[lower(models_[i].id)].push_back(i);
    by_name_[lower(models_[i].display_name)].push_back(i);
  }
}

const std::vector<std::size_t>* ModelCatalog::indexed(
    const std::unordered_map<std::string, std::vector<std::size_t>>& index, const std::string& lowered) const {
  auto it = index.find(lowered);
  return it == index.end() ? nullptr : &it->second;
}

const ModelCatalogEntry* ModelCatalog::find_model(std::string_view name) const {
  std::string q = lower(name);
  const ModelCatalogEntry* local = nullptr;
  const ModelCatalogEntry* exact = nullptr;
  const ModelCatalogEntry* caseless = nullptr;
  if (const auto* same = indexed(by_id_, q)) {
    for (std::size_t i : *same) {
      const auto& e = models_[i];
      if (is_local_or_custom(e)) {
        if (e.id == name) return &e;
        if (!local) local = &e;
      } else {
        if (!exact && e.id == name) exact = &e;
        if (!caseless) caseless = &e;
      }
    }
  }
  if (local) return local;
  if (exact) return exact;
  if (caseless) return caseless;
  if (const auto* named = indexed(by_name_, q); named && !named->empty()) return &models_[named->front()];
  if (auto it = alias_map_.find(q); it != alias_map_.end()) {
    if (const auto* same = indexed(by_id_, lower(it->second)))
      for (std::size_t i : *same)
        if (models_[i].id == it->second) return &models_[i];
  }
  return nullptr;
}

const ModelCatalogEntry* ModelCatalog::find_model_for_provider(std::string_view name, std::string_view provider) const {
  std::string q = lower(name);
  const ModelCatalogEntry* first = nullptr;
  if (const auto* same = indexed(by_id_, q)) {
    for (std::size_t i : *same) {
      const auto& e = models_[i];
      if (e.provider != provider) continue;
      if (e.id == name) return &e;
      if (!first) first = &e;
    }
  }
  if (first) return first;
  if (const auto* named = indexed(by_name_, q))
    for (std::size_t i : *named)
      if (models_[i].provider == provider) return &models_[i];
  if (auto it = alias_map_.find(q); it != alias_map_.end()) {
    if (const auto* same = indexed(by_id_, lower(it->second)))
      for (std::size_t i : *same)
        if (models_[i].provider == provider && models_[i].id == it->second) return &models_[i];
  }
  return find_model(name);
}

std::optional<std::string_view> ModelCatalog::resolve_alias(std::string_view alias) const {
  auto it = alias_map_.find(lower(alias));
  if (it == alias_map_.end()) return std::nullopt;
  return std::string_view(it->second);
}

const ProviderInfo* ModelCatalog::get_provider(std::string_view id) const {
  for (const auto& p : providers_)
    if (p.id == id) return &p;
  return nullptr;
}

std::optional<std::string> ModelCatalog::default_model_for_provider(std::string_view provider) const {
  if (auto it = alias_map_.find(std::string(provider)); it != alias_map_.end()) return it->second;
  auto has_id = [&](std::string_view id) {
    if (find_model(id)) return true;
    for (const auto& e : models_)
      if (e.provider == provider && e.id == id) return true;
    return false;
  };
  if (provider == "standardcompute") {
    if (has_id("StandardCompute")) return "StandardCompute";
    return std::nullopt;
  }
  if (provider == "plixlang") {
    if (has_id("plixlang/plixlang")) return "plixlang/plixlang";
    return std::nullopt;
  }
  if (provider == "openrouter") {
    constexpr std::string_view kFree = "nvidia/nemotron-3-super-120b-a12b:free";
    std::string prefixed = "openrouter/" + std::string(kFree);
    if (find_model(prefixed)) return prefixed;
    for (const auto& e : models_)
      if (e.provider == "openrouter" && e.id.size() >= kFree.size() && e.id.ends_with(kFree)) return e.id;
    return std::nullopt;
  }
  for (const auto& e : models_)
    if (e.provider == provider) return e.id;
  return std::nullopt;
}

std::vector<const ModelCatalogEntry*> ModelCatalog::available_models() const {
  std::vector<std::string_view> usable;
  for (const auto& p : providers_)
    if (p.auth_status != AuthStatus::Missing) usable.push_back(p.id);
  std::vector<const ModelCatalogEntry*> out;
  for (const auto& e : models_) {
    for (auto id : usable) {
      if (e.provider == id) {
        out.push_back(&e);
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> read_codex_credential() {
  std::filesystem::path dir;
  if (auto codex_home = env_var("CODEX_HOME")) {
    dir = *codex_home;
  } else if (auto home = env_var("HOME")) {
    dir = std::filesystem::path(*home) / ".codex";
  } else {
    return std::nullopt;
  }
  auto text = base::read_file(dir / "auth.json");
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  if (json.is_object()) {
    if (auto it = json.find("expires_at"); it != json.end() && (it->is_number_integer())) {
      bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true;
      if (fits) {
        std::int64_t expires = it->get<std::int64_t>();
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
        if (now < 0) now = 0;
        if (now >= expires) return std::nullopt;
      }
    }
  }
  const nlohmann::json* candidate = nullptr;
  if (json.is_object() && json.contains("api_key")) {
    candidate = &json["api_key"];
  } else if (json.is_object() && json.contains("token")) {
    candidate = &json["token"];
  } else if (json.is_object() && json.contains("tokens") && json["tokens"].is_object() &&
             json["tokens"].contains("id_token")) {
    candidate = &json["tokens"]["id_token"];
  }
  if (candidate && candidate->is_string() && !candidate->get_ref<const std::string&>().empty())
    return candidate->get<std::string>();
  return std::nullopt;
}

void ModelCatalog::detect_auth() {
  auto is_set = [](std::string_view var) { return env_var(var).has_value(); };
  using Probes = ModelCatalog::CliProbes;
  for (auto& p : providers_) {
    if (p.id == "qwen-code") {
      bool ok = cli_tool_available(&Probes::qwen_code_available, drivers::qwen_code_available);
      p.auth_status = ok ? AuthStatus::Configured : AuthStatus::Missing;
    } else if (p.id == "claude-code") {
      bool ok = cli_tool_available(&Probes::claude_code_available, drivers::claude_code_available);
      p.auth_status = ok ? AuthStatus::Configured : AuthStatus::Missing;
    } else if (!p.key_required) {
      p.auth_status = AuthStatus::NotRequired;
    } else if (p.id == "codex") {
      bool ok = is_set(p.api_key_env) || is_set("OPENAI_API_KEY") || read_codex_credential().has_value();
      p.auth_status = ok ? AuthStatus::Configured : AuthStatus::Missing;
    } else if (p.id == "gemini") {
      p.auth_status = is_set(p.api_key_env) || is_set("GOOGLE_API_KEY") ? AuthStatus::Configured : AuthStatus::Missing;
    } else {
      p.auth_status = is_set(p.api_key_env) ? AuthStatus::Configured : AuthStatus::Missing;
    }
  }
}

bool ModelCatalog::add_custom_model(ModelCatalogEntry entry) {
  std::string id = lower(entry.id);
  std::string provider = lower(entry.provider);
  for (const auto& e : models_)
    if (lower(e.id) == id && lower(e.provider) == provider) return false;
  entry.tier = ModelTier::Custom;
  std::string p = entry.provider;
  models_.push_back(std::move(entry));
  recount(p);
  reindex();
  return true;
}

bool ModelCatalog::remove_custom_model(std::string_view id) {
  std::string q = lower(id);
  std::vector<std::string> touched;
  auto before = models_.size();
  std::erase_if(models_, [&](const ModelCatalogEntry& e) {
    if (e.tier == ModelTier::Custom && lower(e.id) == q) {
      touched.push_back(e.provider);
      return true;
    }
    return false;
  });
  for (const auto& p : touched) recount(p);
  if (models_.size() < before) reindex();
  return models_.size() < before;
}

std::size_t ModelCatalog::remove_all_models_for_provider(std::string_view provider) {
  auto removed = std::erase_if(models_, [&](const ModelCatalogEntry& e) { return e.provider == provider; });
  recount(provider);
  if (removed > 0) reindex();
  return removed;
}

void ModelCatalog::merge_discovered_models_with_tier(std::string_view provider, const std::vector<std::string>& ids,
                                                     ModelTier tier) {
  std::vector<std::string> known;
  for (const auto& e : models_)
    if (e.provider == provider) known.push_back(lower(e.id));
  bool added = false;
  for (const auto& id : ids) {
    if (std::find(known.begin(), known.end(), lower(id)) != known.end()) continue;
    ModelCatalogEntry e;
    e.id = id;
    e.display_name = id + " (" + std::string(provider) + ")";
    e.provider = std::string(provider);
    e.tier = tier;
    e.context_window = 131072;
    e.max_output_tokens = 16384;
    e.input_cost_per_m = 0;
    e.output_cost_per_m = 0;
    e.supports_tools = true;
    e.supports_vision = false;
    e.supports_streaming = true;
    models_.push_back(std::move(e));
    added = true;
  }
  if (added) {
    recount(provider);
    reindex();
  }
}

void ModelCatalog::set_provider_url(std::string_view provider, std::string_view url) {
  for (auto& p : providers_) {
    if (p.id == provider) {
      p.base_url = std::string(url);
      return;
    }
  }
  ProviderInfo info;
  info.id = std::string(provider);
  info.display_name = std::string(provider);
  std::string env = base::utf8::to_upper(provider);
  for (auto& c : env)
    if (c == '-') c = '_';
  info.api_key_env = env + "_API_KEY";
  info.base_url = std::string(url);
  info.model_count = 0;
  info.key_required = true;
  info.auth_status = AuthStatus::Missing;
  providers_.push_back(std::move(info));
  detect_auth();
}

void ModelCatalog::apply_url_overrides(const std::map<std::string, std::string>& overrides) {
  for (const auto& [provider, url] : overrides) {
    set_provider_url(provider, url);
    for (auto& p : providers_) {
      if (p.id == provider) {
        if (p.auth_status == AuthStatus::Missing) p.auth_status = AuthStatus::Configured;
        break;
      }
    }
  }
}

bool ModelCatalog::remove_provider_url(std::string_view provider) {
  auto it = std::find_if(providers_.begin(), providers_.end(), [&](const ProviderInfo& p) { return p.id == provider; });
  if (it == providers_.end()) return false;
  for (const auto& b : builtin_providers()) {
    if (b.id == provider) {
      it->base_url = b.base_url;
      return true;
    }
  }
  for (const auto& e : models_) {
    if (e.provider == provider) {
      it->base_url.clear();
      return true;
    }
  }
  providers_.erase(it);
  return true;
}

void ModelCatalog::load_custom_models(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  auto remember_malformed = [&](std::string_view why) {
    log()->warn("custom models file is unreadable or malformed; it is kept as it is and ignored path={} error={}",
                path.string(), why);
    auto p = normalized(path);
    if (std::find(malformed_files_.begin(), malformed_files_.end(), p) == malformed_files_.end())
      malformed_files_.push_back(p);
    custom_models_error_ = std::string(why);
  };
  auto text = base::read_file(path);
  if (!text) {
    remember_malformed(text.error().message());
    return;
  }
  auto entries = base::from_json<std::vector<ModelCatalogEntry>>(*text);
  if (!entries) {
    remember_malformed(entries.error().to_string());
    return;
  }
  std::erase(malformed_files_, normalized(path));
  custom_models_error_.reset();
  for (auto& e : *entries) add_custom_model(std::move(e));
}

std::expected<void, std::string> ModelCatalog::save_custom_models(const std::filesystem::path& path) const {
  std::vector<ModelCatalogEntry> custom;
  for (const auto& e : models_)
    if (e.tier == ModelTier::Custom) custom.push_back(e);
  std::string text;
  try {
    text = base::to_json(custom, 2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize custom models: ") + e.what());
  }
  bool malformed =
      std::find(malformed_files_.begin(), malformed_files_.end(), normalized(path)) != malformed_files_.end();
  if (malformed) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      auto aside = path;
      aside += ".malformed";
      for (int i = 1; std::filesystem::exists(aside, ec); ++i) {
        aside = path;
        aside += ".malformed." + std::to_string(i);
      }
      std::filesystem::rename(path, aside, ec);
      if (ec) return std::unexpected("Failed to write custom models file: " + ec.message());
      log()->warn("malformed custom models file moved aside before saving path={} kept_as={}", path.string(),
                  aside.string());
    }
    std::erase(malformed_files_, normalized(path));
  }
  auto written = base::write_file_atomic(path, text);
  if (!written) return std::unexpected("Failed to write custom models file: " + written.error().message());
  return {};
}

}  // namespace kestovan::runtime::llm
