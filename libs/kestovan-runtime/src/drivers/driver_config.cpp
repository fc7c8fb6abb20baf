#include "kestovan/runtime/drivers/driver_config.hpp"

#include <array>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/llm/provider_urls.hpp"

namespace kestovan::runtime::drivers {

namespace {

struct DefaultsRow {
  std::string_view id;
  ProviderDefaults defaults;
};

constexpr bool Y = true;
constexpr bool N = false;

// clang-format off
constexpr DefaultsRow kDefaults[] = {
  {"openai", {llm::urls::kOpenAi, "OPENAI_API_KEY", Y}},
  {"codex", {llm::urls::kOpenAi, "OPENAI_API_KEY", Y}},
  {"openai-codex", {llm::urls::kOpenAi, "OPENAI_API_KEY", Y}},
  {"gemini", {llm::urls::kGemini, "GEMINI_API_KEY", Y}},
  {"google", {llm::urls::kGemini, "GEMINI_API_KEY", Y}},
  {"vertex", {llm::urls::kVertex, "GOOGLE_APPLICATION_CREDENTIALS", N}},
  {"vertex-ai", {llm::urls::kVertex, "GOOGLE_APPLICATION_CREDENTIALS", N}},
  {"google-vertex", {llm::urls::kVertex, "GOOGLE_APPLICATION_CREDENTIALS", N}},
  {"azure", {"", "AZURE_OPENAI_API_KEY", Y}},
  {"azure-openai", {"", "AZURE_OPENAI_API_KEY", Y}},
  {"copilot", {llm::urls::kCopilot, "GITHUB_TOKEN", Y}},
  {"github-copilot", {llm::urls::kCopilot, "GITHUB_TOKEN", Y}},
  {"claude-code", {"", "", N}},
  {"groq", {llm::urls::kGroq, "GROQ_API_KEY", Y}},
  {"openrouter", {llm::urls::kOpenRouter, "OPENROUTER_API_KEY", Y}},
  {"deepseek", {llm::urls::kDeepSeek, "DEEPSEEK_API_KEY", Y}},
  {"together", {llm::urls::kTogether, "TOGETHER_API_KEY", Y}},
  {"mistral", {llm::urls::kMistral, "MISTRAL_API_KEY", Y}},
  {"fireworks", {llm::urls::kFireworks, "FIREWORKS_API_KEY", Y}},
  {"ollama", {llm::urls::kOllama, "OLLAMA_API_KEY", N}},
  {"ollama-cloud", {llm::urls::kOllamaCloud, "OLLAMA_API_KEY", Y}},
  {"ollama_cloud", {llm::urls::kOllamaCloud, "OLLAMA_API_KEY", Y}},
  {"vllm", {llm::urls::kVllm, "VLLM_API_KEY", N}},
  {"lmstudio", {llm::urls::kLmStudio, "LMSTUDIO_API_KEY", N}},
  {"lemonade", {llm::urls::kLemonade, "LEMONADE_API_KEY", N}},
  {"perplexity", {llm::urls::kPerplexity, "PERPLEXITY_API_KEY", Y}},
  {"cohere", {llm::urls::kCohere, "COHERE_API_KEY", Y}},
  {"ai21", {llm::urls::kAi21, "AI21_API_KEY", Y}},
  {"cerebras", {llm::urls::kCerebras, "CEREBRAS_API_KEY", Y}},
  {"sambanova", {llm::urls::kSambaNova, "SAMBANOVA_API_KEY", Y}},
  {"huggingface", {llm::urls::kHuggingFace, "HF_API_KEY", Y}},
  {"xai", {llm::urls::kXai, "XAI_API_KEY", Y}},
  {"replicate", {llm::urls::kReplicate, "REPLICATE_API_TOKEN", Y}},
  {"chutes", {llm::urls::kChutes, "CHUTES_API_KEY", Y}},
  {"venice", {llm::urls::kVenice, "VENICE_API_KEY", Y}},
  {"nvidia", {llm::urls::kNvidia, "NVIDIA_API_KEY", Y}},
  {"nvidia-nim", {llm::urls::kNvidia, "NVIDIA_API_KEY", Y}},
  {"opencode-go", {llm::urls::kOpenCodeGo, "OPENCODE_GO_API_KEY", Y}},
  {"opencode_go", {llm::urls::kOpenCodeGo, "OPENCODE_GO_API_KEY", Y}},
  {"qwen", {llm::urls::kDashScope, "DASHSCOPE_API_KEY", Y}},
  {"dashscope", {llm::urls::kDashScope, "DASHSCOPE_API_KEY", Y}},
  {"model_studio", {llm::urls::kDashScope, "DASHSCOPE_API_KEY", Y}},
  {"minimax", {llm::urls::kMiniMax, "MINIMAX_API_KEY", Y}},
  {"zhipu", {llm::urls::kZhipu, "ZHIPU_API_KEY", Y}},
  {"glm", {llm::urls::kZhipu, "ZHIPU_API_KEY", Y}},
  {"zhipu_coding", {llm::urls::kZhipuCoding, "ZHIPU_API_KEY", Y}},
  {"codegeex", {llm::urls::kZhipuCoding, "ZHIPU_API_KEY", Y}},
  {"zai", {llm::urls::kZai, "ZHIPU_API_KEY", Y}},
  {"z.ai", {llm::urls::kZai, "ZHIPU_API_KEY", Y}},
  {"zai_coding", {llm::urls::kZaiCoding, "ZHIPU_API_KEY", Y}},
  {"moonshot", {llm::urls::kMoonshot, "MOONSHOT_API_KEY", Y}},
  {"kimi", {llm::urls::kMoonshot, "MOONSHOT_API_KEY", Y}},
  {"kimi2", {llm::urls::kMoonshot, "MOONSHOT_API_KEY", Y}},
  {"kimi_coding", {llm::urls::kKimiCoding, "KIMI_API_KEY", Y}},
  {"qianfan", {llm::urls::kQianfan, "QIANFAN_API_KEY", Y}},
  {"baidu", {llm::urls::kQianfan, "QIANFAN_API_KEY", Y}},
  {"volcengine", {llm::urls::kVolcengine, "VOLCENGINE_API_KEY", Y}},
  {"doubao", {llm::urls::kVolcengine, "VOLCENGINE_API_KEY", Y}},
  {"volcengine_coding", {llm::urls::kVolcengineCoding, "VOLCENGINE_API_KEY", Y}},
  {"standardcompute", {llm::urls::kStandardCompute, "STANDARDCOMPUTE_API_KEY", Y}},
};

constexpr DetectedProvider kDetection[] = {
  {"openai", "gpt-4o", "OPENAI_API_KEY"},
  {"anthropic", "claude-sonnet-4-20250514", "ANTHROPIC_API_KEY"},
  {"gemini", "gemini-2.5-flash", "GEMINI_API_KEY"},
  {"groq", "llama-3.3-70b-versatile", "GROQ_API_KEY"},
  {"deepseek", "deepseek-chat", "DEEPSEEK_API_KEY"},
  {"openrouter", "nvidia/nemotron-3-super-120b-a12b:free", "OPENROUTER_API_KEY"},
  {"mistral", "mistral-large-latest", "MISTRAL_API_KEY"},
  {"together", "meta-llama/Llama-3-70b-chat-hf", "TOGETHER_API_KEY"},
  {"fireworks", "accounts/fireworks/models/llama-v3p1-70b-instruct", "FIREWORKS_API_KEY"},
  {"xai", "grok-2", "XAI_API_KEY"},
  {"perplexity", "llama-3.1-sonar-large-128k-online", "PERPLEXITY_API_KEY"},
  {"cohere", "command-r-plus", "COHERE_API_KEY"},
  {"gemini", "gemini-2.5-flash", "GOOGLE_API_KEY"},
};
// clang-format on

std::string configured_or(const DriverConfig& c, std::string_view fallback) {
  return c.base_url ? *c.base_url : std::string(fallback);
}

}  // namespace

std::optional<ProviderDefaults> provider_defaults(std::string_view provider) {
  for (const auto& row : kDefaults) {
    if (row.id == provider) return row.defaults;
  }
  return std::nullopt;
}

std::optional<DetectedProvider> detect_available_provider() {
  for (const auto& row : kDetection) {
    if (env_var_nonempty(row.env_var)) return row;
  }
  return std::nullopt;
}

std::string effective_base_url_for_cache(const DriverConfig& c) {
  const auto& p = c.provider;
  if (p == "gemini" || p == "google") return configured_or(c, llm::urls::kGemini);
  if (p == "vertex" || p == "vertex-ai" || p == "google-vertex") return "vertex-oauth";
  if (p == "openai-codex" || p == "codex") return configured_or(c, llm::urls::kOpenAi);
  if (p == "azure" || p == "azure-openai") return configured_or(c, "");
  if (p == "anthropic") return configured_or(c, llm::urls::kAnthropic);
  if (p == "qwen-code") return "qwen-cli:" + c.base_url.value_or("");
  if (p == "claude-code") return "cli:" + c.base_url.value_or("");
  if (p == "kimi_coding") return configured_or(c, llm::urls::kKimiCoding);
  if (p == "github-copilot" || p == "copilot") return configured_or(c, llm::urls::kCopilot);
  if (c.base_url) return *c.base_url;
  if (auto d = provider_defaults(p)) return std::string(d->base_url);
  return {};
}

bool opencode_go_model_uses_anthropic_messages(std::string_view model) {
  if (model.starts_with("opencode-go/") || model.starts_with("opencode_go/")) model.remove_prefix(12);
  return model.starts_with("minimax-m2");
}

std::string opencode_go_anthropic_base_url(std::string_view base_url) {
  std::string_view s = base::utf8::trim(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with("/v1")) {
    s.remove_suffix(3);
    return std::string(s);
  }
  return std::string(llm::urls::kOpenCodeGoRoot);
}

}  // namespace kestovan::runtime::drivers
