#include "kestovan/runtime/drivers/create_driver.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/drivers/anthropic.hpp"
#include "kestovan/runtime/drivers/claude_code.hpp"
#include "kestovan/runtime/drivers/copilot.hpp"
#include "kestovan/runtime/drivers/gemini.hpp"
#include "kestovan/runtime/drivers/openai.hpp"
#include "kestovan/runtime/drivers/qwen_code.hpp"
#include "kestovan/runtime/drivers/vertex_ai.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/llm/ollama_host.hpp"
#include "kestovan/runtime/llm/provider_urls.hpp"

namespace kestovan::runtime::drivers {

namespace {

// A key chain: the explicit key when present (even empty), else the first variable that is set.
std::optional<std::string> key_chain(const DriverConfig& c, std::initializer_list<std::string_view> vars) {
  if (c.api_key) return *c.api_key;
  for (auto v : vars)
    if (auto value = env_var(v)) return value;
  return std::nullopt;
}

llm::LlmError not_built(std::string_view provider, std::string_view kind) {
  return llm::LlmError::api(0, fmt::format("The {} driver for provider '{}' is not available in this build", kind,
                                      provider));
}

std::expected<llm::LlmDriverPtr, llm::LlmError> openai_driver(const DriverConfig& c, std::string key, std::string base_url,
                                                    bool azure) {
  auto driver = OpenAIDriver(std::move(key), std::move(base_url), http_client_for_driver(c)).with_azure(azure);
  return std::make_shared<OpenAIDriver>(std::move(driver));
}

std::expected<llm::LlmDriverPtr, llm::LlmError> anthropic_driver(const DriverConfig& c, std::string key, std::string base_url) {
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

std::string ascii_trim_lower(std::string_view s) { return base::ascii_lower(base::utf8::trim(s)); }

// The inference-service stack: provider "plixlang" with a "plixlang" model.
// Placeholder for the inference-service client's own planner-mode rules; replace with them.
bool plixlang_native_infer_stack(std::string_view provider, std::string_view model) {
  auto m = ascii_trim_lower(model);
  return ascii_trim_lower(provider) == "plixlang" && (m == "plixlang" || m.starts_with("plixlang/"));
}

}  // namespace

base::HttpClient http_client_for_driver(const DriverConfig& config) {
  if (config.http_client) return *config.http_client;
  auto client = base::HttpClient::create({.user_agent = std::string(kDriverUserAgent)});
  return client ? *client : base::HttpClient();
}

std::expected<llm::LlmDriverPtr, llm::LlmError> create_driver(const DriverConfig& c) {
  const std::string& p = c.provider;

  if (p == "anthropic") {
    auto key = key_chain(c, {"ANTHROPIC_API_KEY"});
    if (!key) return std::unexpected(llm::LlmError::missing_api_key("Set ANTHROPIC_API_KEY environment variable"));
    return anthropic_driver(c, *key, c.base_url.value_or(std::string(llm::urls::kAnthropic)));
  }
  if (p == "gemini" || p == "google") {
    auto key = key_chain(c, {"GEMINI_API_KEY", "GOOGLE_API_KEY"});
    if (!key)
      return std::unexpected(llm::LlmError::missing_api_key("Set GEMINI_API_KEY or GOOGLE_API_KEY environment variable"));
    return std::make_shared<GeminiDriver>(*key, c.base_url.value_or(std::string(llm::urls::kGemini)),
                                          http_client_for_driver(c));
  }
  if (p == "vertex" || p == "vertex-ai" || p == "google-vertex") {
    auto project = vertex_project();
    if (!project)
      return std::unexpected(
          llm::LlmError::missing_api_key("Set GOOGLE_APPLICATION_CREDENTIALS or GOOGLE_CLOUD_PROJECT for Vertex AI"));
    std::string region = env_var("GOOGLE_CLOUD_REGION").value_or(env_var("VERTEX_AI_REGION").value_or("us-central1"));
    return VertexAIDriver::with_client(*project, std::move(region), http_client_for_driver(c));
  }
  if (p == "codex" || p == "openai-codex") {
    auto key = key_chain(c, {"OPENAI_API_KEY"});
    if (!key) key = llm::read_codex_credential();
    if (!key) return std::unexpected(llm::LlmError::missing_api_key("Set OPENAI_API_KEY or install Codex CLI"));
    return openai_driver(c, *key, c.base_url.value_or(std::string(llm::urls::kOpenAi)), false);
  }
  if (p == "azure" || p == "azure-openai") {
    auto key = key_chain(c, {"AZURE_OPENAI_API_KEY"});
    if (!key)
      return std::unexpected(
          llm::LlmError::missing_api_key("Set AZURE_OPENAI_API_KEY environment variable for Azure OpenAI"));
    if (!c.base_url)
      return std::unexpected(llm::LlmError::api(
          0, std::string("Azure OpenAI requires base_url \u2014 set it to ") + std::string(llm::urls::kAzureTemplate)));
    return openai_driver(c, *key, *c.base_url, true);
  }
  if (p == "github-copilot" || p == "copilot") {
    auto token = key_chain(c, {"GITHUB_TOKEN"});
    if (!token)
      return std::unexpected(
          llm::LlmError::missing_api_key("Set GITHUB_TOKEN environment variable for GitHub Copilot"));
    return std::make_shared<CopilotDriver>(*token);
  }
  if (p == "kimi_coding") {
    auto key = key_chain(c, {"KIMI_API_KEY"});
    if (!key) return std::unexpected(llm::LlmError::missing_api_key("Set KIMI_API_KEY environment variable"));
    return anthropic_driver(c, *key, c.base_url.value_or(std::string(llm::urls::kKimiCoding)));
  }
  if (p == "opencode-go" || p == "opencode_go") {
    auto key = key_chain(c, {"OPENCODE_GO_API_KEY"});
    if (!key)
      return std::unexpected(llm::LlmError::missing_api_key("Set OPENCODE_GO_API_KEY (OpenCode Go key from " +
                                                       std::string(llm::urls::kOpenCodeKeyPage) + ")"));
    std::string base = c.base_url.value_or(std::string(llm::urls::kOpenCodeGo));
    if (c.model && opencode_go_model_uses_anthropic_messages(*c.model))
      return anthropic_driver(c, *key, opencode_go_anthropic_base_url(base));
    return openai_driver(c, *key, base, false);
  }
  if (p == "openrouter" && c.model && c.model->starts_with("anthropic/")) {
    auto key = key_chain(c, {"OPENROUTER_API_KEY"});
    if (!key) return std::unexpected(llm::LlmError::missing_api_key("Set OPENROUTER_API_KEY environment variable"));
    base::logger("runtime")->debug("Auto-routing OpenRouter + Anthropic model to Anthropic driver for prompt caching");
    return anthropic_driver(c, *key, c.base_url.value_or(std::string(llm::urls::kOpenRouter)));
  }
  if (p == "claude-code") return ClaudeCodeDriver::create(c.base_url, c.skip_permissions);
  if (p == "qwen-code") return QwenCodeDriver::create(c.base_url, c.skip_permissions);

  // The inference service.
  {
    std::string model = c.model.value_or("plixlang");
    if (plixlang_native_infer_stack(p, model) && (env_var_nonempty("TESSIK_NATIVE_INFER_URL") || c.base_url))
      return std::unexpected(not_built(p, "inference-service"));
  }

  // Known providers of the defaults table.
  if (auto d = provider_defaults(p)) {
    std::string base = c.base_url ? *c.base_url : std::string(d->base_url);
    std::string key;
    if (c.api_key) {
      key = *c.api_key;
    } else if (auto v = env_var(d->api_key_env)) {
      key = *v;
    }
    if (llm::is_ollama_provider_id(p))
      key = llm::resolve_ollama_api_key(p, base, key.empty() ? std::nullopt : std::optional<std::string_view>(key));
    if (d->key_required && key.empty())
      return std::unexpected(llm::LlmError::missing_api_key(
          fmt::format("Set {} environment variable for provider '{}' (create a key at {} for Ollama Cloud)",
                      d->api_key_env, p, llm::urls::kOllamaKeyPage)));
    return openai_driver(c, std::move(key), std::move(base), false);
  }

  // Ids without a row: a custom OpenAI-compatible endpoint when a base URL is given.
  std::string var = base::utf8::to_upper(p);
  for (auto& ch : var)
    if (ch == '-') ch = '_';
  var += "_API_KEY";
  if (c.base_url) {
    std::string key = c.api_key ? *c.api_key : env_var(var).value_or("");
    return openai_driver(c, std::move(key), *c.base_url, false);
  }
  if (env_var_nonempty(var))
    return std::unexpected(llm::LlmError::api(
        0, fmt::format("Provider '{}' has API key ({} is set) but no base_url configured. Add base_url to your "
                       "[default_model] config or set it in [provider_urls].",
                       p, var)));
  return std::unexpected(llm::LlmError::api(
      0, fmt::format("Unknown provider '{}'. Supported: anthropic, gemini, openai, azure, groq, openrouter, deepseek, "
                     "together, mistral, fireworks, ollama, ollama-cloud, vllm, lmstudio, perplexity, cohere, ai21, "
                     "cerebras, sambanova, huggingface, xai, replicate, github-copilot, chutes, venice, nvidia, codex, "
                     "claude-code, opencode-go. Or set base_url for a custom OpenAI-compatible endpoint.",
                     p)));
}

std::expected<DeviceCodeResponse, base::DecodeError> read_device_code_response(std::string_view json) {
  return base::from_json<DeviceCodeResponse>(json);
}

}  // namespace kestovan::runtime::drivers
