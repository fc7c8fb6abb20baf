// Default endpoints of the known model providers: one list, shared by the provider-defaults
// table, driver creation, the catalog's provider rows and the embedding driver.
#pragma once

#include <string_view>

namespace kestovan::runtime::llm::urls {

inline constexpr std::string_view kAnthropic = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAi = "https://api.openai.com/v1";
inline constexpr std::string_view kGemini = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kVertex = "https://us-central1-aiplatform.googleapis.com";
inline constexpr std::string_view kCopilot = "https://api.githubcopilot.com";
inline constexpr std::string_view kDeepSeek = "https://api.deepseek.com/v1";
inline constexpr std::string_view kGroq = "https://api.groq.com/openai/v1";
inline constexpr std::string_view kOpenRouter = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kStandardCompute = "https://api.standardcompute.com/v1";
inline constexpr std::string_view kPlixlang = "http://127.0.0.1:8787/v1";
inline constexpr std::string_view kMistral = "https://api.mistral.ai/v1";
inline constexpr std::string_view kTogether = "https://api.together.xyz/v1";
inline constexpr std::string_view kFireworks = "https://api.fireworks.ai/inference/v1";
inline constexpr std::string_view kOllama = "http://localhost:11434/v1";
inline constexpr std::string_view kOllamaCloud = "https://ollama.com/v1";
inline constexpr std::string_view kVllm = "http://localhost:8000/v1";
inline constexpr std::string_view kLmStudio = "http://localhost:1234/v1";
inline constexpr std::string_view kLemonade = "http://localhost:8888/api/v1";
inline constexpr std::string_view kPerplexity = "https://api.perplexity.ai";
inline constexpr std::string_view kCohere = "https://api.cohere.com/v2";
inline constexpr std::string_view kAi21 = "https://api.ai21.com/studio/v1";
inline constexpr std::string_view kCerebras = "https://api.cerebras.ai/v1";
inline constexpr std::string_view kSambaNova = "https://api.sambanova.ai/v1";
inline constexpr std::string_view kHuggingFace = "https://api-inference.huggingface.co/v1";
inline constexpr std::string_view kXai = "https://api.x.ai/v1";
inline constexpr std::string_view kReplicate = "https://api.replicate.com/v1";
inline constexpr std::string_view kChutes = "https://llm.chutes.ai/v1";
inline constexpr std::string_view kVenice = "https://api.venice.ai/api/v1";
inline constexpr std::string_view kNvidia = "https://integrate.api.nvidia.com/v1";
inline constexpr std::string_view kOpenCodeGo = "https://opencode.ai/zen/go/v1";
inline constexpr std::string_view kOpenCodeGoRoot = "https://opencode.ai/zen/go";
inline constexpr std::string_view kOpenCodeKeyPage = "https://opencode.ai/auth";
inline constexpr std::string_view kDashScope = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kMiniMax = "https://api.minimax.io/v1";
inline constexpr std::string_view kZhipu = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr std::string_view kZhipuCoding = "https://open.bigmodel.cn/api/coding/paas/v4";
inline constexpr std::string_view kZai = "https://api.z.ai/api/paas/v4";
inline constexpr std::string_view kZaiCoding = "https://api.z.ai/api/coding/paas/v4";
inline constexpr std::string_view kMoonshot = "https://api.moonshot.ai/v1";
inline constexpr std::string_view kKimiCoding = "https://api.kimi.com/coding";
inline constexpr std::string_view kQianfan = "https://qianfan.baidubce.com/v2";
inline constexpr std::string_view kVolcengine = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr std::string_view kVolcengineCoding = "https://ark.cn-beijing.volces.com/api/coding/v3";
inline constexpr std::string_view kBedrock = "https://bedrock-runtime.us-east-1.amazonaws.com";
inline constexpr std::string_view kAzureTemplate = "https://{resource}.openai.azure.com/openai/deployments";
inline constexpr std::string_view kOllamaKeyPage = "https://ollama.com/settings/keys";

}  // namespace kestovan::runtime::llm::urls
