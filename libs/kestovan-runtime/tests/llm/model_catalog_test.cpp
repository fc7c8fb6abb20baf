#include "kestovan/runtime/llm/model_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/base/file.hpp"
#include "kestovan/runtime/llm/builtin_catalog.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::llm {
namespace {

using types::AuthStatus;
using types::ModelCatalogEntry;
using types::ModelTier;

std::set<std::string> ids_where(const std::vector<ModelCatalogEntry>& models, auto pred) {
  std::set<std::string> out;
  for (const auto& m : models)
    if (pred(m)) out.insert(m.id);
  return out;
}

ModelCatalogEntry custom_entry(std::string id, std::string provider) {
  ModelCatalogEntry e;
  e.id = std::move(id);
  e.display_name = e.id + " custom";
  e.provider = std::move(provider);
  e.tier = ModelTier::Frontier;
  e.context_window = 32000;
  e.max_output_tokens = 4096;
  e.input_cost_per_m = 1.5;
  e.output_cost_per_m = 2;
  e.supports_tools = true;
  e.supports_streaming = true;
  e.aliases = {"mine"};
  return e;
}

TEST(BuiltinCatalog, TablesHaveTheirSizesOrderAndFlags) {
  auto providers = builtin_providers();
  auto models = builtin_models();
  ASSERT_EQ(providers.size(), 45u);
  ASSERT_EQ(models.size(), 220u);
  EXPECT_EQ(builtin_aliases().size(), 69u);
  EXPECT_EQ(providers.front().id, "anthropic");
  EXPECT_EQ(providers.back().id, "qwen-code");
  EXPECT_EQ(models.front().id, "claude-opus-4-6");
  EXPECT_EQ(models[103].id, "gpt-oss:120b");  // the cloud row between the ollama rows
  EXPECT_EQ(models[103].provider, "ollama-cloud");
  EXPECT_EQ(models.back().id, "deepseek-v4-flash");

  std::set<std::string> provider_ids;
  for (const auto& p : providers) {
    EXPECT_TRUE(provider_ids.insert(p.id).second) << p.id;
    EXPECT_EQ(p.auth_status, p.key_required ? AuthStatus::Missing : AuthStatus::NotRequired) << p.id;
  }
  for (const auto& m : models) {
    EXPECT_TRUE(provider_ids.contains(m.provider)) << m.id;
    EXPECT_TRUE(m.supports_streaming) << m.id;
    EXPECT_GT(m.context_window, 0u) << m.id;
    EXPECT_NE(m.tier, ModelTier::Custom) << m.id;
  }

  EXPECT_EQ(ids_where(models, [](auto& m) { return !m.supports_tools; }).size(), 34u);
  EXPECT_EQ(ids_where(models, [](auto& m) { return m.supports_vision; }).size(), 70u);
  auto free = ids_where(models, [](auto& m) { return m.input_cost_per_m == 0 && m.output_cost_per_m == 0; });
  EXPECT_EQ(free.size(), 35u);
  EXPECT_EQ(ids_where(models, [](auto& m) { return (m.input_cost_per_m == 0) != (m.output_cost_per_m == 0); }).size(),
            0u);

  // Bedrock's Anthropic rows copy their direct twins.
  for (const auto& m : models) {
    if (!m.id.starts_with("bedrock/anthropic.")) continue;
    auto twin = std::find_if(models.begin(), models.end(), [&](auto& o) { return o.id == m.id.substr(18); });
    ASSERT_NE(twin, models.end()) << m.id;
    EXPECT_EQ(m.context_window, twin->context_window);
    EXPECT_EQ(m.max_output_tokens, twin->max_output_tokens);
    EXPECT_EQ(m.input_cost_per_m, twin->input_cost_per_m);
    EXPECT_EQ(m.tier, twin->tier);
  }
  auto go = go_model("glm-5", "GLM-5 (OpenCode Go)", ModelTier::Smart);
  EXPECT_EQ(go.aliases, std::vector<std::string>{"opencode-go/glm-5"});
  EXPECT_EQ(go.provider, "opencode-go");
}

TEST(ModelCatalog, ConstructionCountsAndAliases) {
  ModelCatalog cat;
  EXPECT_EQ(cat.alias_map().size(), 105u);
  EXPECT_EQ(cat.get_provider("openai")->model_count, 16u);
  EXPECT_EQ(cat.get_provider("ollama")->model_count, 8u);
  for (auto id : {"lemonade", "zai", "volcengine_coding"}) EXPECT_EQ(cat.get_provider(id)->model_count, 0u) << id;
  EXPECT_EQ(cat.get_provider("OpenAI"), nullptr);
  // The alias table wins over per-row aliases.
  EXPECT_EQ(cat.resolve_alias("glm"), "glm-5-20250605");
  EXPECT_EQ(cat.resolve_alias("QWEN-CODER"), "qwen-code/qwen3-coder");
  EXPECT_EQ(cat.resolve_alias("gpt-4o"), std::nullopt);  // ids are not aliases
}

TEST(ModelCatalog, LookupsByIdDisplayNameAndAlias) {
  ModelCatalog cat;
  struct LookupCase {
    std::string name;
    std::string id;
    std::string provider;
  };
  for (const auto& c : std::vector<LookupCase>{
           {"GPT-4O", "gpt-4o", "openai"},
           {"sonnet", "claude-sonnet-4-6", "anthropic"},
           {"claude sonnet 4.6", "claude-sonnet-4-6", "anthropic"},
           {"kimi-k2.5", "kimi-k2.5", "moonshot"},
           {"minimax-m2.5", "minimax-m2.5", "opencode-go"},
           {"MiniMax-M2.5", "MiniMax-M2.5", "minimax"},
           {"glm-5", "glm-5", "opencode-go"},
           {"qwen-coder-plus", "qwen-coder-plus", "qwen"},
           {"go", "kimi-k2.6", "opencode-go"},
           {"free", "openrouter/meta-llama/llama-3.1-8b-instruct:free", "openrouter"},
       }) {
    SCOPED_TRACE(c.name);
    auto* m = cat.find_model(c.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->provider, c.provider);
  }
  EXPECT_EQ(cat.find_model("no-such-model"), nullptr);

  // A provider no entry has falls back to all providers.
  auto* any = cat.find_model_for_provider("gpt-4o", "nobody");
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->provider, "openai");
  EXPECT_EQ(cat.find_model_for_provider("kimi-k2.5", "opencode-go")->provider, "opencode-go");
}

TEST(ModelCatalog, CustomModelsShadowAndStayWithinProvider) {
  ModelCatalog cat;
  auto before = cat.models().size();
  EXPECT_TRUE(cat.add_custom_model(custom_entry("gpt-4o", "my-proxy")));
  EXPECT_FALSE(cat.add_custom_model(custom_entry("GPT-4O", "MY-PROXY")));
  EXPECT_EQ(cat.models().size(), before + 1);
  EXPECT_EQ(cat.find_model("gpt-4o")->provider, "my-proxy");
  EXPECT_EQ(cat.find_model("gpt-4o")->tier, ModelTier::Custom);
  EXPECT_EQ(cat.find_model_for_provider("gpt-4o", "openai")->provider, "openai");
  EXPECT_EQ(cat.resolve_alias("mine"), std::nullopt);  // custom aliases are not entered

  EXPECT_TRUE(cat.add_custom_model(custom_entry("extra", "openai")));
  EXPECT_EQ(cat.get_provider("openai")->model_count, 17u);
  EXPECT_FALSE(cat.remove_custom_model("gpt-4.1"));  // built-in rows are not custom
  EXPECT_EQ(cat.find_model_for_provider("EXTRA", "openai")->tier, ModelTier::Custom);
  EXPECT_TRUE(cat.remove_custom_model("EXTRA"));
  EXPECT_EQ(cat.get_provider("openai")->model_count, 16u);
  // Lookups follow every change of the table.
  EXPECT_EQ(cat.find_model("extra"), nullptr);
  EXPECT_TRUE(cat.remove_custom_model("gpt-4o"));
  EXPECT_EQ(cat.find_model("gpt-4o")->provider, "openai");
  EXPECT_NE(cat.find_model("gpt-4o")->tier, ModelTier::Custom);
  const std::string azure_id = [&] {
    for (const auto& m : cat.models())
      if (m.provider == "azure") return m.id;
    return std::string();
  }();
  ASSERT_FALSE(azure_id.empty());
  EXPECT_EQ(cat.remove_all_models_for_provider("azure"), 4u);
  EXPECT_EQ(cat.get_provider("azure")->model_count, 0u);
  const auto* after = cat.find_model(azure_id);
  EXPECT_TRUE(after == nullptr || after->provider != "azure");
}

TEST(ModelCatalog, DefaultModels) {
  ModelCatalog cat;
  EXPECT_EQ(cat.default_model_for_provider("anthropic"), "claude-opus-4-6");
  EXPECT_EQ(cat.default_model_for_provider("codex"), "codex/gpt-5.4");
  EXPECT_EQ(cat.default_model_for_provider("opencode-go"), "kimi-k2.6");
  EXPECT_EQ(cat.default_model_for_provider("openrouter"), "openrouter/nvidia/nemotron-3-super-120b-a12b:free");
  EXPECT_EQ(cat.default_model_for_provider("OpenRouter"), std::nullopt);
  EXPECT_EQ(cat.default_model_for_provider("standardcompute"), "StandardCompute");
  EXPECT_EQ(cat.default_model_for_provider("plixlang"), "plixlang/plixlang");
  EXPECT_EQ(cat.default_model_for_provider("claude-code"), "claude-code/sonnet");
  EXPECT_EQ(cat.default_model_for_provider("ollama"), "llama3.2");
  EXPECT_EQ(cat.default_model_for_provider("lemonade"), std::nullopt);
}

TEST(ModelCatalog, MergeDiscoveredModels) {
  ModelCatalog cat;
  cat.merge_discovered_models_with_tier("ollama", {"llama3.2", "LLAMA3.2", "my-model"}, ModelTier::Local);
  EXPECT_EQ(cat.get_provider("ollama")->model_count, 9u);
  auto* m = cat.find_model_for_provider("my-model", "ollama");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->display_name, "my-model (ollama)");
  EXPECT_EQ(m->context_window, 131072u);
  EXPECT_EQ(m->tier, ModelTier::Local);
}

TEST(ModelCatalog, AuthDetectionAndUrlOverrides) {
  test::TempHome home;
  test::EnvGuards env;
  for (const auto& p : builtin_providers())
    if (!p.api_key_env.empty()) env.set(p.api_key_env, std::nullopt);
  env.set("GOOGLE_API_KEY", "g");
  env.set("OPENAI_API_KEY", "");
  env.set("MY_PROXY_API_KEY", std::nullopt);
  env.set("CODEX_HOME", std::nullopt);

  ModelCatalog cat;
  cat.detect_auth();
  EXPECT_EQ(cat.get_provider("gemini")->auth_status, AuthStatus::Configured);
  EXPECT_EQ(cat.get_provider("openai")->auth_status, AuthStatus::Configured);  // empty counts as set
  EXPECT_EQ(cat.get_provider("ollama")->auth_status, AuthStatus::NotRequired);
  EXPECT_EQ(cat.get_provider("groq")->auth_status, AuthStatus::Missing);
  auto usable = cat.available_models();
  EXPECT_TRUE(std::any_of(usable.begin(), usable.end(), [](auto* m) { return m->id == "gpt-4o"; }));
  EXPECT_FALSE(std::any_of(usable.begin(), usable.end(), [](auto* m) { return m->provider == "groq"; }));

  cat.set_provider_url("my-proxy", "http://proxy.internal/v1");
  ASSERT_NE(cat.get_provider("my-proxy"), nullptr);
  EXPECT_EQ(cat.get_provider("my-proxy")->api_key_env, "MY_PROXY_API_KEY");
  EXPECT_EQ(cat.get_provider("my-proxy")->auth_status, AuthStatus::Missing);
  cat.apply_url_overrides({{"my-proxy", "http://proxy.internal/v1"}, {"openai", "http://127.0.0.1:9/v1"}});
  EXPECT_EQ(cat.get_provider("my-proxy")->auth_status, AuthStatus::Configured);
  EXPECT_EQ(cat.get_provider("openai")->base_url, "http://127.0.0.1:9/v1");

  EXPECT_TRUE(cat.remove_provider_url("openai"));
  EXPECT_EQ(cat.get_provider("openai")->base_url, "https://api.openai.com/v1");
  EXPECT_TRUE(cat.remove_provider_url("my-proxy"));
  EXPECT_EQ(cat.get_provider("my-proxy"), nullptr);
  EXPECT_FALSE(cat.remove_provider_url("never-was"));
  EXPECT_TRUE(cat.remove_provider_url("azure"));
  EXPECT_EQ(cat.get_provider("azure")->base_url, "");
}

TEST(ModelCatalog, CodexCredential) {
  test::TempDir dir;
  test::EnvGuard codex_home("CODEX_HOME", dir.path().string());
  auto write = [&](std::string text) { ASSERT_TRUE(base::write_file_atomic(dir / "auth.json", text)); };

  write(R"({"api_key":"sk-codex-1","expires_at":1})");
  EXPECT_EQ(read_codex_credential(), std::nullopt);  // expired
  write(R"({"api_key":"sk-codex-1","expires_at":1.5})");
  EXPECT_EQ(read_codex_credential(), "sk-codex-1");  // a fraction is no expiry
  write(R"({"api_key":null,"tokens":{"id_token":"tok"}})");
  EXPECT_EQ(read_codex_credential(), std::nullopt);  // a present api_key wins even when unusable
  write(R"({"tokens":{"id_token":"tok"}})");
  EXPECT_EQ(read_codex_credential(), "tok");
  write("not json");
  EXPECT_EQ(read_codex_credential(), std::nullopt);
}

TEST(ModelCatalog, CustomModelsFileRoundTrip) {
  test::TempDir dir;
  auto path = dir / "custom_models.json";
  ModelCatalog cat;
  ASSERT_TRUE(cat.add_custom_model(custom_entry("local-llama", "my-proxy")));
  ASSERT_TRUE(cat.save_custom_models(path).has_value());
  EXPECT_FALSE(std::filesystem::exists(base::tmp_sibling(path)));

  auto text = base::read_file(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\n  {\n    \"id\": \"local-llama\",\n    \"display_name\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"tier\": \"custom\""), std::string::npos);
  EXPECT_LT(text->find("\"id\""), text->find("\"aliases\""));

  ModelCatalog again;
  again.load_custom_models(path);
  auto* m = again.find_model("local-llama");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->tier, ModelTier::Custom);
  EXPECT_EQ(m->input_cost_per_m, 1.5);
  EXPECT_EQ(m->aliases, std::vector<std::string>{"mine"});

  // No custom models: an empty array.
  ModelCatalog empty;
  ASSERT_TRUE(empty.save_custom_models(dir / "empty.json").has_value());
  auto empty_text = base::read_file(dir / "empty.json");
  EXPECT_EQ(nlohmann::json::parse(*empty_text), nlohmann::json::array());
}

TEST(ModelCatalog, CustomModelsFileReadingRules) {
  test::TempDir dir;
  auto path = dir / "custom_models.json";
  // An element lacking display_name makes the whole file unreadable.
  ASSERT_TRUE(base::write_file_atomic(path, R"([
    {"id":"a","display_name":"A","provider":"p","tier":"fast","context_window":1,"max_output_tokens":1,
     "input_cost_per_m":0,"output_cost_per_m":0,"supports_tools":true,"supports_vision":false,"supports_streaming":true},
    {"id":"b","provider":"p","tier":"fast","context_window":1,"max_output_tokens":1,
     "input_cost_per_m":0,"output_cost_per_m":0,"supports_tools":true,"supports_vision":false,"supports_streaming":true}
  ])"));
  ModelCatalog cat;
  auto before = cat.models().size();
  cat.load_custom_models(path);
  EXPECT_EQ(cat.models().size(), before);
  EXPECT_TRUE(cat.custom_models_error().has_value());

  // Extra members are ignored; aliases may be missing.
  ASSERT_TRUE(base::write_file_atomic(path, R"([
    {"id":"a","display_name":"A","provider":"p","tier":"fast","context_window":1,"max_output_tokens":1,
     "input_cost_per_m":0,"output_cost_per_m":0,"supports_tools":true,"supports_vision":false,"supports_streaming":true,
     "note":"extra"}
  ])"));
  ModelCatalog ok;
  ok.load_custom_models(path);
  EXPECT_EQ(ok.models().size(), before + 1);
  EXPECT_FALSE(ok.custom_models_error().has_value());
  ok.load_custom_models(dir / "missing.json");  // nothing there: nothing happens
  EXPECT_EQ(ok.models().size(), before + 1);
}

TEST(ModelCatalog, MalformedCustomModelsFileIsKeptNotOverwritten) {
  test::TempDir dir;
  auto path = dir / "custom_models.json";
  const std::string users_text = "[ {\"id\": \"half-typed\", ";  // a hand edit cut short
  ASSERT_TRUE(base::write_file_atomic(path, users_text));

  ModelCatalog cat;
  cat.load_custom_models(path);
  ASSERT_TRUE(cat.custom_models_error().has_value());
  ASSERT_TRUE(cat.add_custom_model(custom_entry("new-one", "my-proxy")));
  ASSERT_TRUE(cat.save_custom_models(path).has_value());

  auto aside = path;
  aside += ".malformed";
  EXPECT_EQ(base::read_file(aside).value_or(""), users_text);
  ModelCatalog reloaded;
  reloaded.load_custom_models(path);
  EXPECT_NE(reloaded.find_model("new-one"), nullptr);

  // A later save of a healthy file replaces it in place.
  ASSERT_TRUE(reloaded.save_custom_models(path).has_value());
  auto second_aside = path;
  second_aside += ".malformed.1";
  EXPECT_FALSE(std::filesystem::exists(second_aside));
}

}  // namespace
}  // namespace kestovan::runtime::llm
