#include "drivers/provider_table.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestovan/base/file.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/runtime/drivers/anthropic.hpp"
#include "kestovan/runtime/drivers/claude_code.hpp"
#include "kestovan/runtime/drivers/copilot.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "kestovan/runtime/drivers/gemini.hpp"
#include "kestovan/runtime/drivers/openai.hpp"
#include "kestovan/runtime/drivers/qwen_code.hpp"
#include "kestovan/runtime/drivers/vertex_ai.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/llm/ollama_host.hpp"
#include "kestovan/runtime/llm/provider_urls.hpp"

namespace kestovan::runtime::drivers::detail {

namespace {

// A key chain: the explicit key when present (even empty), else the first variable that is set.
std::optional<std::string> key_chain(const DriverConfig& c, std::initializer_list<std::string_view> vars) {
  if (c.api_key) return *c.api_key;
  for (auto v : vars)
    if (auto value = env_var(v)) return value;
  return std::nullopt;
}

DriverResult missing_key(std::string message) {
  return std::unexpected(llm::LlmError::missing_api_key(std::move(message)));
}

std::string base_or(const DriverConfig& c, std::string_view fallback) {
  return c.base_url.value_or(std::string(fallback));
}

DriverResult anthropic_driver(const DriverConfig& c, std::string key, std::string base_url) {
  return AnthropicDriver::with_client(std::move(key), std::move(base_url), http_client_for_driver(c));
}

std::optional<std::string> vertex_project() {
  for (auto v : {"GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT", "GCP_PROJECT"})
    if (auto value = env_var(v)) return value;
  auto creds = env_var("GOOGLE_APPLICATION_CREDENTIALS");
  if (!creds) return std::nullopt;
  auto text = base::read_file(*creds);
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto it = json.find("project_id");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- one factory per row ----------------------------------------------------------------------

DriverResult make_anthropic(const DriverConfig& c) {
  auto key = key_chain(c, {"ANTHROPIC_API_KEY"});
  if (!key) return missing_key("Set ANTHROPIC_API_KEY environment variable");
  return anthropic_driver(c, *key, base_or(c, llm::urls::kAnthropic));
}

DriverResult make_gemini(const DriverConfig& c) {
  auto key = key_chain(c, {"GEMINI_API_KEY", "GOOGLE_API_KEY"});
  if (!key) return missing_key("Set GEMINI_API_KEY or GOOGLE_API_KEY environment variable");
  return std::make_shared<GeminiDriver>(*key, base_or(c, llm::urls::kGemini), http_client_for_driver(c));
}

DriverResult make_vertex(const DriverConfig& c) {
  auto project = vertex_project();
  if (!project) return missing_key("Set GOOGLE_APPLICATION_CREDENTIALS or GOOGLE_CLOUD_PROJECT for Vertex AI");
  std::string region = env_var("GOOGLE_CLOUD_REGION").value_or(env_var("VERTEX_AI_REGION").value_or("us-central1"));
  return VertexAIDriver::with_client(*project, std::move(region), http_client_for_driver(c));
}

DriverResult make_codex(const DriverConfig& c) {
  auto key = key_chain(c, {"OPENAI_API_KEY"});
  if (!key) key = llm::read_codex_credential();
  if (!key) return missing_key("Set OPENAI_API_KEY or install Codex CLI");
  return openai_driver(c, *key, base_or(c, llm::urls::kOpenAi), false);
}

DriverResult make_azure(const DriverConfig& c) {
  auto key = key_chain(c, {"AZURE_OPENAI_API_KEY"});
  if (!key) return missing_key("Set AZURE_OPENAI_API_KEY environment variable for Azure OpenAI");
  if (!c.base_url)
    return std::unexpected(llm::LlmError::api(
        0, std::string("Azure OpenAI requires base_url \u2014 set it to ") + std::string(llm::urls::kAzureTemplate)));
  return openai_driver(c, *key, *c.base_url, true);
}

DriverResult make_copilot(const DriverConfig& c) {
  auto token = key_chain(c, {"GITHUB_TOKEN"});
  if (!token) return missing_key("Set GITHUB_TOKEN environment variable for GitHub Copilot");
  return std::make_shared<CopilotDriver>(*token);
}

DriverResult make_kimi_coding(const DriverConfig& c) {
  auto key = key_chain(c, {"KIMI_API_KEY"});
  if (!key) return missing_key("Set KIMI_API_KEY environment variable");
  return anthropic_driver(c, *key, base_or(c, llm::urls::kKimiCoding));
}

DriverResult make_opencode_go(const DriverConfig& c) {
  auto key = key_chain(c, {"OPENCODE_GO_API_KEY"});
  if (!key)
    return missing_key("Set OPENCODE_GO_API_KEY (OpenCode Go key from " + std::string(llm::urls::kOpenCodeKeyPage) +
                       ")");
  std::string base = base_or(c, llm::urls::kOpenCodeGo);
  if (c.model && opencode_go_model_uses_anthropic_messages(*c.model))
    return anthropic_driver(c, *key, opencode_go_anthropic_base_url(base));
  return openai_driver(c, *key, base, false);
}

// A provider of the defaults table: an OpenAI-compatible endpoint with the row's URL and key.
DriverResult make_openai_compatible(const DriverConfig& c) {
  // Every row that uses this factory needs a defaults row; the factory tests build each one.
  auto defaults = provider_defaults(c.provider);
  if (!defaults)
    return std::unexpected(llm::LlmError::api(0, fmt::format("Provider '{}' has no defaults row", c.provider)));
  return openai_compatible_driver(c, *defaults);
}

// Anthropic models go to the Anthropic driver, for prompt caching; the rest are compatible.
DriverResult make_openrouter(const DriverConfig& c) {
  if (!c.model || !c.model->starts_with("anthropic/")) return make_openai_compatible(c);
  auto key = key_chain(c, {"OPENROUTER_API_KEY"});
  if (!key) return missing_key("Set OPENROUTER_API_KEY environment variable");
  base::logger("runtime")->debug("Auto-routing OpenRouter + Anthropic model to Anthropic driver for prompt caching");
  return anthropic_driver(c, *key, base_or(c, llm::urls::kOpenRouter));
}

DriverResult make_claude_code(const DriverConfig& c) {
  return ClaudeCodeDriver::create(c.base_url, c.skip_permissions);
}
DriverResult make_qwen_code(const DriverConfig& c) { return QwenCodeDriver::create(c.base_url, c.skip_permissions); }

constexpr bool kListed = true;
constexpr bool kUnlisted = false;

// clang-format off
constexpr ProviderRow kProviders[] = {
  {{"anthropic"}, kListed, make_anthropic},
  {{"gemini", "google"}, kListed, make_gemini},
  {{"openai"}, kListed, make_openai_compatible},
  {{"azure", "azure-openai"}, kListed, make_azure},
  {{"groq"}, kListed, make_openai_compatible},
  {{"openrouter"}, kListed, make_openrouter},
  {{"deepseek"}, kListed, make_openai_compatible},
  {{"together"}, kListed, make_openai_compatible},
  {{"mistral"}, kListed, make_openai_compatible},
  {{"fireworks"}, kListed, make_openai_compatible},
  {{"ollama"}, kListed, make_openai_compatible},
  {{"ollama-cloud"}, kListed, make_openai_compatible},
  {{"vllm"}, kListed, make_openai_compatible},
  {{"lmstudio"}, kListed, make_openai_compatible},
  {{"perplexity"}, kListed, make_openai_compatible},
  {{"cohere"}, kListed, make_openai_compatible},
  {{"ai21"}, kListed, make_openai_compatible},
  {{"cerebras"}, kListed, make_openai_compatible},
  {{"sambanova"}, kListed, make_openai_compatible},
  {{"huggingface"}, kListed, make_openai_compatible},
  {{"xai"}, kListed, make_openai_compatible},
  {{"replicate"}, kListed, make_openai_compatible},
  {{"github-copilot", "copilot"}, kListed, make_copilot},
  {{"chutes"}, kListed, make_openai_compatible},
  {{"venice"}, kListed, make_openai_compatible},
  {{"nvidia"}, kListed, make_openai_compatible},
  {{"codex", "openai-codex"}, kListed, make_codex},
  {{"claude-code"}, kListed, make_claude_code},
  {{"opencode-go", "opencode_go"}, kListed, make_opencode_go},
  {{"vertex", "vertex-ai", "google-vertex"}, kUnlisted, make_vertex},
  {{"kimi_coding"}, kUnlisted, make_kimi_coding},
  {{"qwen-code"}, kUnlisted, make_qwen_code},
};
// clang-format on

}  // namespace

std::span<const ProviderRow> provider_table() { return kProviders; }

DriverResult openai_driver(const DriverConfig& c, std::string key, std::string base_url, bool azure) {
  auto driver = OpenAIDriver(std::move(key), std::move(base_url), http_client_for_driver(c)).with_azure(azure);
  return std::make_shared<OpenAIDriver>(std::move(driver));
}

DriverResult openai_compatible_driver(const DriverConfig& c, const ProviderDefaults& d) {
  const std::string& p = c.provider;
  std::string base = base_or(c, d.base_url);
  std::string key;
  if (c.api_key) {
    key = *c.api_key;
  } else if (auto v = env_var(d.api_key_env)) {
    key = *v;
  }
  if (llm::is_ollama_provider_id(p))
    key = llm::resolve_ollama_api_key(p, base, key.empty() ? std::nullopt : std::optional<std::string_view>(key));
  if (d.key_required && key.empty())
    return missing_key(
        fmt::format("Set {} environment variable for provider '{}' (create a key at {} for Ollama Cloud)",
                    d.api_key_env, p, llm::urls::kOllamaKeyPage));
  return openai_driver(c, std::move(key), std::move(base), false);
}

}  // namespace kestovan::runtime::drivers::detail
