#include "kestovan/runtime/llm/builtin_catalog.hpp"

#include "kestovan/runtime/llm/provider_urls.hpp"

namespace kestovan::runtime::llm {

using types::AuthStatus;
using types::ModelCatalogEntry;
using types::ModelTier;
using types::ProviderInfo;

namespace {

constexpr auto F = ModelTier::Frontier;
constexpr auto S = ModelTier::Smart;
constexpr auto B = ModelTier::Balanced;
constexpr auto Q = ModelTier::Fast;
constexpr auto L = ModelTier::Local;

struct Row {
  std::string_view id;
  std::string_view display_name;
  std::string_view provider;
  ModelTier tier;
  std::uint64_t context_window;
  std::uint64_t max_output_tokens;
  double input_cost_per_m;
  double output_cost_per_m;
  bool tools;
  bool vision;
  std::initializer_list<std::string_view> aliases;
};

constexpr bool T = true;
constexpr bool N = false;

// clang-format off
const Row kModels[] = {
  // Anthropic
  {"claude-opus-4-6", "Claude Opus 4.6", "anthropic", F, 200000, 128000, 5, 25, T, T, {"opus", "claude-opus"}},
  {"claude-sonnet-4-6", "Claude Sonnet 4.6", "anthropic", S, 200000, 64000, 3, 15, T, T, {"sonnet", "claude-sonnet"}},
  {"claude-opus-4-20250514", "Claude Opus 4", "anthropic", F, 200000, 32000, 15, 75, T, T, {}},
  {"claude-sonnet-4-20250514", "Claude Sonnet 4", "anthropic", S, 200000, 64000, 3, 15, T, T, {}},
  {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "anthropic", Q, 200000, 64000, 1, 5, T, T, {"haiku", "claude-haiku"}},
  {"claude-sonnet-4-5-20250514", "Claude Sonnet 4.5", "anthropic", S, 200000, 64000, 3, 15, T, T, {}},
  {"claude-3-5-sonnet-20241022", "Claude 3.5 Sonnet", "anthropic", S, 200000, 8192, 3, 15, T, T, {}},
  // OpenAI
  {"gpt-4o", "GPT-4o", "openai", S, 128000, 16384, 2.5, 10, T, T, {"gpt4", "gpt4o"}},
  {"gpt-4o-mini", "GPT-4o Mini", "openai", Q, 128000, 16384, 0.15, 0.6, T, T, {"gpt4-mini"}},
  {"gpt-4.1", "GPT-4.1", "openai", F, 1047576, 32768, 2, 8, T, T, {}},
  {"gpt-4.1-mini", "GPT-4.1 Mini", "openai", B, 1047576, 32768, 0.4, 1.6, T, T, {}},
  {"gpt-4.1-nano", "GPT-4.1 Nano", "openai", Q, 1047576, 32768, 0.1, 0.4, T, N, {}},
  {"o3", "o3", "openai", F, 200000, 100000, 2, 8, T, T, {}},
  {"o3-mini", "o3-mini", "openai", S, 200000, 100000, 1.1, 4.4, T, N, {}},
  {"o4-mini", "o4-mini", "openai", S, 200000, 100000, 1.1, 4.4, T, T, {}},
  {"gpt-4-turbo", "GPT-4 Turbo", "openai", S, 128000, 4096, 10, 30, T, T, {}},
  {"gpt-3.5-turbo", "GPT-3.5 Turbo", "openai", Q, 16385, 4096, 0.5, 1.5, T, N, {}},
  {"gpt-5", "GPT-5", "openai", F, 400000, 128000, 1.25, 10, T, T, {}},
  {"gpt-5-mini", "GPT-5 Mini", "openai", B, 400000, 128000, 0.25, 2, T, T, {"gpt5-mini"}},
  {"gpt-5-nano", "GPT-5 Nano", "openai", Q, 400000, 128000, 0.05, 0.4, T, N, {}},
  {"gpt-5.1", "GPT-5.1", "openai", F, 400000, 128000, 1.25, 10, T, T, {}},
  {"gpt-5.2", "GPT-5.2", "openai", F, 400000, 128000, 1.75, 14, T, T, {"gpt5"}},
  {"gpt-5.2-pro", "GPT-5.2 Pro", "openai", F, 400000, 128000, 12, 60, T, T, {}},
  // Google Gemini
  {"gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview", "gemini", F, 1048576, 65536, 2.5, 15, T, T, {"gemini-pro"}},
  {"gemini-3-flash-preview", "Gemini 3 Flash Preview", "gemini", S, 1048576, 65536, 0.5, 3, T, T, {"gemini-flash"}},
  {"gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview", "gemini", Q, 1048576, 65536, 0.1, 0.4, T, T, {}},
  {"gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "gemini", Q, 1048576, 65536, 0.1, 0.4, T, T, {}},
  {"gemini-2.5-pro", "Gemini 2.5 Pro", "gemini", F, 1048576, 65536, 1.25, 10, T, T, {}},
  {"gemini-2.5-flash", "Gemini 2.5 Flash", "gemini", S, 1048576, 65536, 0.3, 2.5, T, T, {}},
  {"gemini-2.0-flash", "Gemini 2.0 Flash", "gemini", Q, 1048576, 8192, 0.1, 0.4, T, T, {}},
  {"gemini-2.0-flash-lite", "Gemini 2.0 Flash Lite", "gemini", Q, 1048576, 8192, 0.075, 0.3, T, T, {}},
  {"gemini-1.5-pro", "Gemini 1.5 Pro", "gemini", S, 2097152, 8192, 1.25, 5, T, T, {}},
  {"gemini-1.5-flash", "Gemini 1.5 Flash", "gemini", Q, 1048576, 8192, 0.075, 0.3, T, T, {}},
  // DeepSeek
  {"deepseek-chat", "DeepSeek V3", "deepseek", S, 64000, 8192, 0.27, 1.1, T, N, {"deepseek", "deepseek-v3"}},
  {"deepseek-reasoner", "DeepSeek R1", "deepseek", F, 64000, 8192, 0.55, 2.19, N, N, {"deepseek-r1"}},
  {"deepseek-coder", "DeepSeek Coder", "deepseek", B, 64000, 8192, 0.14, 0.28, T, N, {}},
  {"deepseek-chat-v3-0324", "DeepSeek V3 0324", "deepseek", S, 64000, 8192, 0.27, 1.1, T, N, {}},
  // Azure OpenAI
  {"azure/gpt-4o", "GPT-4o (Azure)", "azure", S, 128000, 16384, 2.5, 10, T, T, {}},
  {"azure/gpt-4o-mini", "GPT-4o Mini (Azure)", "azure", Q, 128000, 16384, 0.15, 0.6, T, T, {}},
  {"azure/gpt-4.1", "GPT-4.1 (Azure)", "azure", F, 1047576, 32768, 2, 8, T, T, {}},
  {"azure/gpt-4.1-mini", "GPT-4.1 Mini (Azure)", "azure", Q, 1047576, 32768, 0.4, 1.6, T, T, {}},
  // Groq
  {"llama-3.3-70b-versatile", "Llama 3.3 70B", "groq", B, 128000, 32768, 0.059, 0.079, T, N, {"llama", "llama-70b"}},
  {"llama-3.1-8b-instant", "Llama 3.1 8B Instant", "groq", Q, 128000, 8192, 0.05, 0.08, T, N, {}},
  {"llama-3.2-90b-vision-preview", "Llama 3.2 90B Vision", "groq", S, 128000, 8192, 0.9, 0.9, T, T, {}},
  {"llama-3.2-11b-vision-preview", "Llama 3.2 11B Vision", "groq", B, 128000, 8192, 0.18, 0.18, T, T, {}},
  {"mixtral-8x7b-32768", "Mixtral 8x7B", "groq", B, 32768, 4096, 0.24, 0.24, T, N, {"mixtral"}},
  {"qwen-qwq-32b", "Qwen QwQ 32B", "groq", B, 131072, 8192, 0.29, 0.39, T, N, {}},
  {"meta-llama/llama-4-scout-17b-16e-instruct", "Llama 4 Scout 17B", "groq", B, 131072, 8192, 0.11, 0.34, T, T, {}},
  // Standard Compute, PLIX inference service
  {"StandardCompute", "Standard Compute", "standardcompute", S, 200000, 32768, 0, 0, T, N, {}},
  {"plixlang/plixlang", "PLIX Infer (default)", "plixlang", L, 1000000, 65536, 0, 0, T, N, {"plixlang", "plix-infer"}},
  // OpenRouter
  {"openrouter/google/gemini-2.5-flash", "Gemini 2.5 Flash (OpenRouter)", "openrouter", S, 1048576, 65536, 0.3, 2.5, T, T, {}},
  {"openrouter/anthropic/claude-sonnet-4", "Claude Sonnet 4 (OpenRouter)", "openrouter", S, 200000, 64000, 3, 15, T, T, {}},
  {"openrouter/openai/gpt-4o", "GPT-4o (OpenRouter)", "openrouter", S, 128000, 16384, 2.5, 10, T, T, {}},
  {"openrouter/deepseek/deepseek-chat", "DeepSeek V3 (OpenRouter)", "openrouter", S, 64000, 8192, 0.27, 1.1, T, N, {}},
  {"openrouter/meta-llama/llama-3.3-70b-instruct", "Llama 3.3 70B (OpenRouter)", "openrouter", B, 131072, 8192, 0.12, 0.3, T, N, {}},
  {"openrouter/qwen/qwen-2.5-72b-instruct", "Qwen 2.5 72B (OpenRouter)", "openrouter", B, 131072, 8192, 0.35, 0.4, T, N, {}},
  {"openrouter/google/gemini-2.5-pro", "Gemini 2.5 Pro (OpenRouter)", "openrouter", F, 1048576, 65536, 1.25, 10, T, T, {}},
  {"openrouter/mistralai/mistral-large-latest", "Mistral Large (OpenRouter)", "openrouter", S, 128000, 8192, 2, 6, T, N, {}},
  {"openrouter/google/gemma-2-9b-it", "Gemma 2 9B (OpenRouter)", "openrouter", Q, 8192, 4096, 0, 0, N, N, {}},
  {"openrouter/deepseek/deepseek-r1", "DeepSeek R1 (OpenRouter)", "openrouter", F, 64000, 8192, 0.55, 2.19, N, N, {}},
  {"openrouter/google/gemma-2-9b-it:free", "Gemma 2 9B (OpenRouter, free)", "openrouter", Q, 8192, 4096, 0, 0, N, N, {}},
  {"openrouter/meta-llama/llama-3.1-8b-instruct:free", "Llama 3.1 8B (OpenRouter, free)", "openrouter", Q, 131072, 8192, 0, 0, T, N, {}},
  {"openrouter/qwen/qwen-2.5-7b-instruct:free", "Qwen 2.5 7B Free (OpenRouter)", "openrouter", Q, 32768, 8192, 0, 0, T, N, {}},
  {"openrouter/mistralai/mistral-7b-instruct:free", "Mistral 7B Free (OpenRouter)", "openrouter", Q, 32768, 8192, 0, 0, N, N, {}},
  {"openrouter/huggingfaceh4/zephyr-7b-beta:free", "Zephyr 7B Free (OpenRouter)", "openrouter", Q, 4096, 2048, 0, 0, N, N, {}},
  {"openrouter/deepseek/deepseek-r1:free", "DeepSeek R1 Free (OpenRouter)", "openrouter", S, 64000, 8192, 0, 0, N, N, {}},
  {"openrouter/hunter-alpha", "Hunter Alpha (OpenRouter)", "openrouter", S, 262144, 32768, 0, 0, T, N, {"hunter-alpha"}},
  {"openrouter/nvidia/nemotron-3-super-120b-a12b:free", "NVIDIA Nemotron 3 Super 120B A12B (OpenRouter, free)", "openrouter", S, 131072, 8192, 0, 0, T, N, {}},
  {"openrouter/minimax/minimax-m2.5:free", "MiniMax M2.5 Free (OpenRouter)", "openrouter", S, 196608, 16384, 0, 0, T, T, {}},
  {"openrouter/google/veo-3.1", "Veo 3.1 (OpenRouter)", "openrouter", F, 32768, 8192, 0, 0, N, T, {}},
  {"openrouter/bytedance/seedance-1-5-pro", "Seedance 1.5 Pro (OpenRouter)", "openrouter", F, 32768, 8192, 0, 0, N, T, {}},
  {"openrouter/alibaba/wan-2.6", "Wan 2.6 (OpenRouter)", "openrouter", F, 32768, 8192, 0, 0, N, T, {}},
  {"openrouter/z-ai/glm-4.5-air:free", "GLM 4.5 Air Free (OpenRouter)", "openrouter", B, 131072, 16384, 0, 0, T, N, {}},
  // Mistral
  {"mistral-large-latest", "Mistral Large", "mistral", S, 128000, 8192, 2, 6, T, N, {"mistral"}},
  {"mistral-medium-latest", "Mistral Medium", "mistral", B, 128000, 8192, 0.4, 2, T, N, {}},
  {"mistral-small-latest", "Mistral Small", "mistral", Q, 128000, 8192, 0.1, 0.3, T, N, {}},
  {"codestral-latest", "Codestral", "mistral", S, 256000, 8192, 0.3, 0.9, T, N, {"codestral"}},
  {"open-mistral-nemo", "Mistral Nemo", "mistral", Q, 128000, 8192, 0.15, 0.15, T, N, {"mistral-nemo"}},
  {"pixtral-large-latest", "Pixtral Large", "mistral", S, 128000, 8192, 2, 6, T, T, {"pixtral"}},
  // Together
  {"meta-llama/Meta-Llama-3.1-405B-Instruct-Turbo", "Llama 3.1 405B (Together)", "together", F, 130000, 4096, 3.5, 3.5, T, N, {}},
  {"meta-llama/Llama-3.3-70B-Instruct-Turbo", "Llama 3.3 70B (Together)", "together", S, 131072, 8192, 0.88, 0.88, T, N, {}},
  {"meta-llama/Llama-4-Maverick-17B-128E-Instruct-FP8", "Llama 4 Maverick (Together)", "together", S, 1048576, 8192, 0.27, 0.85, T, N, {}},
  {"meta-llama/Llama-4-Scout-17B-16E-Instruct", "Llama 4 Scout (Together)", "together", B, 1048576, 8192, 0.18, 0.59, T, N, {}},
  {"deepseek-ai/DeepSeek-R1", "DeepSeek R1 (Together)", "together", F, 128000, 8192, 3, 7, N, N, {}},
  {"deepseek-ai/DeepSeek-V3", "DeepSeek V3 (Together)", "together", S, 128000, 8192, 1.25, 1.25, T, N, {}},
  {"Qwen/Qwen2.5-72B-Instruct-Turbo", "Qwen 2.5 72B (Together)", "together", S, 32768, 8192, 1.2, 1.2, T, N, {}},
  {"mistralai/Mixtral-8x22B-Instruct-v0.1", "Mixtral 8x22B (Together)", "together", B, 65536, 8192, 1.2, 1.2, T, N, {}},
  // Fireworks
  {"accounts/fireworks/models/llama-v3p1-405b-instruct", "Llama 3.1 405B (Fireworks)", "fireworks", F, 131072, 16384, 3, 3, T, N, {}},
  {"accounts/fireworks/models/llama-v3p3-70b-instruct", "Llama 3.3 70B (Fireworks)", "fireworks", S, 131072, 16384, 0.9, 0.9, T, N, {}},
  {"accounts/fireworks/models/deepseek-r1", "DeepSeek R1 (Fireworks)", "fireworks", F, 163840, 16384, 3, 8, N, N, {}},
  {"accounts/fireworks/models/deepseek-v3", "DeepSeek V3 (Fireworks)", "fireworks", S, 131072, 16384, 0.9, 0.9, T, N, {}},
  {"accounts/fireworks/models/mixtral-8x22b-instruct", "Mixtral 8x22B (Fireworks)", "fireworks", B, 65536, 16384, 1.2, 1.2, T, N, {}},
  // NVIDIA NIM
  {"nvidia/llama-3.1-nemotron-70b-instruct", "Nemotron 70B Instruct (NVIDIA NIM)", "nvidia", S, 128000, 4096, 0.88, 0.88, T, N, {"nemotron-70b"}},
  {"meta/llama-3.1-405b-instruct", "Llama 3.1 405B (NVIDIA NIM)", "nvidia", F, 128000, 4096, 3.5, 3.5, T, N, {}},
  {"meta/llama-3.1-70b-instruct", "Llama 3.1 70B (NVIDIA NIM)", "nvidia", B, 128000, 4096, 0.88, 0.88, T, N, {}},
  {"mistralai/mistral-large-latest", "Mistral Large (NVIDIA NIM)", "nvidia", S, 128000, 4096, 2, 6, T, N, {}},
  {"nvidia/nemotron-4-340b-instruct", "Nemotron 4 340B (NVIDIA NIM)", "nvidia", F, 4096, 4096, 4.2, 4.2, T, N, {"nemotron-340b"}},
  // Ollama (the cloud row sits between the local ones)
  {"llama3.2", "Llama 3.2 (Ollama)", "ollama", L, 128000, 4096, 0, 0, T, N, {}},
  {"llama3.1", "Llama 3.1 (Ollama)", "ollama", L, 128000, 4096, 0, 0, T, N, {}},
  {"mistral:latest", "Mistral (Ollama)", "ollama", L, 32768, 4096, 0, 0, T, N, {}},
  {"qwen2.5", "Qwen 2.5 (Ollama)", "ollama", L, 32768, 4096, 0, 0, T, N, {}},
  {"phi3", "Phi-3 (Ollama)", "ollama", L, 128000, 4096, 0, 0, N, N, {}},
  {"deepseek-r1:latest", "DeepSeek R1 (Ollama)", "ollama", L, 128000, 8192, 0, 0, N, N, {}},
  {"gpt-oss:120b", "GPT-OSS 120B (Ollama Cloud)", "ollama-cloud", F, 128000, 8192, 0, 0, T, N, {"gpt-oss-120b"}},
  {"gpt-oss:120b-cloud", "GPT-OSS 120B Cloud (via local daemon)", "ollama", S, 128000, 8192, 0, 0, T, N, {}},
  {"gemma3:27b-cloud", "Gemma 3 27B Cloud (via local daemon)", "ollama", S, 128000, 8192, 0, 0, T, N, {}},
  // Local servers
  {"vllm-local", "vLLM Local Model", "vllm", L, 32768, 4096, 0, 0, T, N, {}},
  {"lmstudio-local", "LM Studio Local Model", "lmstudio", L, 32768, 4096, 0, 0, T, N, {}},
  // Perplexity
  {"sonar-pro", "Sonar Pro", "perplexity", S, 200000, 8192, 3, 15, N, N, {"sonar"}},
  {"sonar-reasoning-pro", "Sonar Reasoning Pro", "perplexity", F, 128000, 8192, 2, 8, N, N, {}},
  {"sonar-reasoning", "Sonar Reasoning", "perplexity", B, 128000, 8192, 1, 5, N, N, {}},
  {"sonar-basic", "Sonar Basic", "perplexity", Q, 128000, 8192, 1, 1, N, N, {}},
  // Cohere
  {"command-r-plus", "Command R+", "cohere", S, 128000, 4096, 2.5, 10, T, N, {"command-r"}},
  {"command-r-08-2024", "Command R (08-2024)", "cohere", B, 128000, 4096, 0.15, 0.6, T, N, {}},
  {"command-a", "Command A", "cohere", S, 256000, 8192, 2.5, 10, T, N, {}},
  {"command-light", "Command Light", "cohere", Q, 4096, 4096, 0.3, 0.6, T, N, {}},
  // AI21
  {"jamba-1.5-large", "Jamba 1.5 Large", "ai21", S, 256000, 4096, 2, 8, T, N, {"jamba"}},
  {"jamba-1.5-mini", "Jamba 1.5 Mini", "ai21", Q, 256000, 4096, 0.2, 0.4, T, N, {}},
  {"jamba-instruct", "Jamba Instruct", "ai21", B, 256000, 4096, 0.5, 0.7, T, N, {}},
  // Cerebras
  {"cerebras/llama3.3-70b", "Llama 3.3 70B (Cerebras)", "cerebras", B, 128000, 8192, 0.06, 0.06, T, N, {}},
  {"cerebras/llama3.1-8b", "Llama 3.1 8B (Cerebras)", "cerebras", Q, 128000, 8192, 0.01, 0.01, T, N, {}},
  {"cerebras/llama-4-scout-17b", "Llama 4 Scout 17B (Cerebras)", "cerebras", S, 128000, 8192, 0.65, 0.85, T, N, {}},
  {"cerebras/qwen-2.5-32b", "Qwen 2.5 32B (Cerebras)", "cerebras", B, 128000, 8192, 0.2, 0.2, T, N, {}},
  // SambaNova
  {"sambanova/llama-3.3-70b", "Llama 3.3 70B (SambaNova)", "sambanova", B, 128000, 8192, 0.06, 0.06, T, N, {}},
  {"sambanova/deepseek-r1", "DeepSeek R1 (SambaNova)", "sambanova", S, 64000, 8192, 5, 7, N, N, {}},
  {"sambanova/qwen-2.5-72b", "Qwen 2.5 72B (SambaNova)", "sambanova", S, 128000, 8192, 0.4, 0.8, T, N, {}},
  // xAI
  {"grok-4-0709", "Grok 4", "xai", F, 256000, 32768, 3, 15, T, T, {"grok", "grok-4"}},
  {"grok-4-fast-reasoning", "Grok 4 Fast Reasoning", "xai", S, 1000000, 30000, 0.2, 0.5, T, N, {}},
  {"grok-4-fast-non-reasoning", "Grok 4 Fast Non-Reasoning", "xai", S, 1000000, 30000, 0.2, 0.5, T, N, {}},
  {"grok-4-1-fast-reasoning", "Grok 4.1 Fast Reasoning", "xai", Q, 2000000, 30000, 0.2, 0.5, T, N, {"grok-fast"}},
  {"grok-4-1-fast-non-reasoning", "Grok 4.1 Fast Non-Reasoning", "xai", Q, 2000000, 30000, 0.2, 0.5, T, N, {}},
  {"grok-3", "Grok 3", "xai", F, 131072, 8192, 3, 15, T, T, {"grok3"}},
  {"grok-3-mini", "Grok 3 Mini", "xai", B, 131072, 8192, 0.3, 0.5, T, N, {}},
  {"grok-2", "Grok 2", "xai", S, 131072, 8192, 2, 10, T, T, {}},
  {"grok-2-mini", "Grok 2 Mini", "xai", Q, 131072, 8192, 0.2, 1, T, N, {"grok-mini"}},
  // Hugging Face
  {"hf/meta-llama/Llama-3.3-70B-Instruct", "Llama 3.3 70B (HF)", "huggingface", B, 128000, 4096, 0.3, 0.3, N, N, {}},
  {"hf/deepseek-ai/DeepSeek-R1", "DeepSeek R1 (HF)", "huggingface", S, 64000, 8192, 0.5, 0.5, N, N, {}},
  {"hf/Qwen/Qwen2.5-72B-Instruct", "Qwen 2.5 72B (HF)", "huggingface", B, 32768, 4096, 0.3, 0.3, N, N, {}},
  // Replicate
  {"replicate/meta-llama-3.3-70b-instruct", "Llama 3.3 70B (Replicate)", "replicate", B, 128000, 4096, 0.4, 0.4, N, N, {}},
  {"replicate/deepseek-r1", "DeepSeek R1 (Replicate)", "replicate", S, 64000, 8192, 3.75, 10, N, N, {}},
  {"replicate/mistral-7b-instruct", "Mistral 7B (Replicate)", "replicate", Q, 32768, 4096, 0.05, 0.25, N, N, {}},
  // GitHub Copilot
  {"copilot/gpt-4o", "GPT-4o (Copilot)", "github-copilot", S, 128000, 4096, 0, 0, T, T, {"copilot-gpt4o"}},
  {"copilot/gpt-4", "GPT-4 (Copilot)", "github-copilot", F, 32768, 4096, 0, 0, T, N, {"copilot-gpt4"}},
  // Qwen (DashScope)
  {"qwen-max", "Qwen Max", "qwen", F, 32768, 8192, 1.6, 6.4, T, N, {}},
  {"qwen-plus", "Qwen Plus", "qwen", S, 131072, 8192, 0.8, 2, T, N, {"qwen"}},
  {"qwen-turbo", "Qwen Turbo", "qwen", Q, 1000000, 8192, 0.05, 0.2, T, N, {}},
  {"qwen-vl-plus", "Qwen VL Plus", "qwen", S, 32768, 8192, 0.21, 0.63, N, T, {}},
  {"qwen-coder-plus", "Qwen Coder Plus", "qwen", S, 131072, 8192, 1, 5, T, N, {}},
  {"qwen-long", "Qwen Long", "qwen", B, 1000000, 8192, 0.07, 0.28, T, N, {}},
  {"qwen3-235b-a22b", "Qwen3 235B A22B", "qwen", F, 131072, 8192, 0.7, 2.8, T, N, {"qwen3"}},
  {"qwen3-30b-a3b", "Qwen3 30B A3B", "qwen", Q, 131072, 8192, 0.2, 0.8, T, N, {}},
  {"qwen-coder-plus-latest", "Qwen Coder Plus Latest", "qwen", S, 131072, 8192, 1, 5, T, N, {"qwen-coder"}},
  {"qwen2.5-coder-32b-instruct", "Qwen 2.5 Coder 32B", "qwen", B, 131072, 8192, 0.35, 1.4, T, N, {}},
  {"qwen-vl-max", "Qwen VL Max", "qwen", F, 32768, 8192, 0.8, 3.2, N, T, {}},
  // MiniMax
  {"MiniMax-M2.7", "MiniMax M2.7", "minimax", F, 204800, 131072, 0.3, 1.2, T, N, {"minimax-m2.7"}},
  {"minimax-text-01", "MiniMax Text 01", "minimax", S, 1000000, 8192, 0.2, 1.1, T, N, {}},
  {"MiniMax-M2.5", "MiniMax M2.5", "minimax", F, 204800, 65536, 0.3, 1.2, T, T, {"minimax-m2.5"}},
  {"MiniMax-M2.5-highspeed", "MiniMax M2.5 Highspeed", "minimax", S, 204800, 65536, 0.6, 2.4, T, T, {"minimax-m2.5-highspeed", "m2.5-highspeed"}},
  {"MiniMax-M2.1", "MiniMax M2.1", "minimax", S, 204800, 65536, 0.3, 1.2, T, N, {"minimax-m2.1"}},
  {"abab6.5-chat", "ABAB 6.5 Chat", "minimax", B, 245760, 8192, 0.4, 0.4, T, N, {}},
  {"abab7-chat", "ABAB 7 Chat", "minimax", S, 245760, 8192, 0.5, 0.5, T, T, {"abab7"}},
  // Zhipu
  {"glm-4-plus", "GLM-4 Plus", "zhipu", S, 131072, 8192, 0.6, 2.2, T, N, {"glm"}},
  {"glm-4-flash", "GLM-4 Flash", "zhipu", Q, 131072, 8192, 0, 0, T, N, {}},
  {"glm-4v-plus", "GLM-4V Plus", "zhipu", S, 8192, 4096, 0.6, 0.6, T, T, {}},
  {"glm-4-long", "GLM-4 Long", "zhipu", B, 1000000, 8192, 0.14, 0.14, T, N, {}},
  {"glm-5-20250605", "GLM-5", "zhipu", F, 200000, 16384, 1, 3.2, T, T, {"glm-5"}},
  {"glm-4.7", "GLM-4.7", "zhipu", S, 200000, 16384, 0.6, 2.2, T, T, {}},
  {"codegeex-4", "CodeGeeX 4", "zhipu_coding", S, 131072, 8192, 0.1, 0.1, T, N, {"codegeex"}},
  {"glm-5-coding", "GLM-5 Coding", "zai_coding", F, 131072, 16384, 2, 8, T, N, {"glm-5-code", "glm-coding"}},
  {"glm-4.7-coding", "GLM-4.7 Coding", "zai_coding", S, 131072, 16384, 0.6, 2.2, T, N, {"glm-4.7-code"}},
  // Moonshot / Kimi
  {"moonshot-v1-128k", "Moonshot V1 128K", "moonshot", S, 131072, 8192, 0.8, 0.8, T, N, {}},
  {"moonshot-v1-32k", "Moonshot V1 32K", "moonshot", B, 32768, 8192, 0.33, 0.33, T, N, {}},
  {"moonshot-v1-8k", "Moonshot V1 8K", "moonshot", Q, 8192, 4096, 0.17, 0.17, T, N, {}},
  {"kimi-k2", "Kimi K2", "moonshot", F, 131072, 16384, 0.6, 2.5, T, T, {}},
  {"kimi-k2.5", "Kimi K2.5", "moonshot", F, 262144, 32768, 0.6, 3, T, T, {"kimi-k2.5-0711"}},
  {"kimi-for-coding", "Kimi For Coding", "kimi_coding", F, 262144, 32768, 0, 0, T, T, {}},
  // Baidu Qianfan
  {"ernie-4.5-8k", "ERNIE 4.5 8K", "qianfan", S, 8192, 4096, 2, 6, T, N, {"ernie"}},
  {"ernie-4.0-turbo-8k", "ERNIE 4.0 Turbo 8K", "qianfan", B, 8192, 4096, 1, 3, T, N, {}},
  {"ernie-speed-128k", "ERNIE Speed 128K", "qianfan", Q, 131072, 4096, 0, 0, T, N, {}},
  // Volcano Engine
  {"doubao-seed-1-6-251015", "Doubao Seed 1.6 Pro", "volcengine", S, 262144, 16384, 0.8, 2, T, N, {"doubao", "doubao-pro"}},
  {"doubao-seed-2-0-lite", "Doubao Seed 2.0 Lite", "volcengine", B, 262144, 16384, 0.3, 0.6, T, N, {"doubao-lite"}},
  {"doubao-seed-2-0-mini", "Doubao Seed 2.0 Mini", "volcengine", Q, 262144, 16384, 0.1, 0.2, T, N, {"doubao-mini"}},
  {"doubao-seed-code", "Doubao Seed Code", "volcengine", S, 262144, 16384, 0.8, 2, T, N, {"doubao-code"}},
  // AWS Bedrock (the Anthropic rows copy their direct twins)
  {"bedrock/anthropic.claude-opus-4-6", "Claude Opus 4.6 (Bedrock)", "bedrock", F, 200000, 128000, 5, 25, T, T, {}},
  {"bedrock/anthropic.claude-sonnet-4-6", "Claude Sonnet 4.6 (Bedrock)", "bedrock", S, 200000, 64000, 3, 15, T, T, {}},
  {"bedrock/anthropic.claude-opus-4-20250514", "Claude Opus 4 (Bedrock)", "bedrock", F, 200000, 32000, 15, 75, T, T, {}},
  {"bedrock/anthropic.claude-sonnet-4-20250514", "Claude Sonnet 4 (Bedrock)", "bedrock", S, 200000, 64000, 3, 15, T, T, {}},
  {"bedrock/anthropic.claude-haiku-4-5-20251001", "Claude Haiku 4.5 (Bedrock)", "bedrock", Q, 200000, 64000, 1, 5, T, T, {}},
  {"bedrock/amazon.nova-pro-v1:0", "Amazon Nova Pro (Bedrock)", "bedrock", S, 300000, 5120, 0.8, 3.2, T, T, {}},
  {"bedrock/amazon.nova-lite-v1:0", "Amazon Nova Lite (Bedrock)", "bedrock", Q, 300000, 5120, 0.06, 0.24, T, T, {}},
  {"bedrock/meta.llama3-3-70b-instruct-v1:0", "Llama 3.3 70B (Bedrock)", "bedrock", B, 128000, 8192, 0.72, 0.72, T, N, {}},
  // OpenAI Codex
  {"codex/gpt-5.4", "GPT-5.4 (Codex)", "codex", F, 1047576, 32768, 2, 8, T, T, {"codex", "codex-5.4"}},
  {"codex/gpt-4.1", "GPT-4.1 (Codex)", "codex", F, 1047576, 32768, 2, 8, T, T, {"codex-4.1"}},
  {"codex/o4-mini", "o4-mini (Codex)", "codex", S, 200000, 100000, 1.1, 4.4, T, T, {"codex-o4"}},
  // Command-line tools
  {"claude-code/opus", "Claude Opus (CLI)", "claude-code", F, 200000, 128000, 5, 25, N, N, {"claude-code-opus"}},
  {"claude-code/sonnet", "Claude Sonnet (CLI)", "claude-code", S, 200000, 64000, 3, 15, N, N, {"claude-code", "claude-code-sonnet"}},
  {"claude-code/haiku", "Claude Haiku (CLI)", "claude-code", Q, 200000, 64000, 1, 5, N, N, {"claude-code-haiku"}},
  {"qwen-code/qwen-coder-plus", "Qwen Coder Plus (CLI)", "qwen-code", F, 131072, 65536, 0, 0, N, N, {"qwen-coder-plus"}},
  {"qwen-code/qwen3-coder", "Qwen3 Coder (CLI)", "qwen-code", S, 131072, 65536, 0, 0, N, N, {"qwen-code", "qwen-coder"}},
  {"qwen-code/qwq-32b", "QwQ 32B (CLI)", "qwen-code", B, 131072, 32768, 0, 0, N, N, {"qwq"}},
  // Chutes
  {"chutes/deepseek-ai/DeepSeek-V3", "DeepSeek V3 (Chutes)", "chutes", S, 128000, 8192, 0.25, 0.35, T, N, {"chutes-deepseek-v3"}},
  {"chutes/deepseek-ai/DeepSeek-R1", "DeepSeek R1 (Chutes)", "chutes", S, 128000, 8192, 0.3, 1.2, N, N, {"chutes-deepseek-r1"}},
  {"chutes/meta-llama/Llama-4-Maverick-17B-128E-Instruct", "Llama 4 Maverick (Chutes)", "chutes", B, 128000, 8192, 0.15, 0.6, T, N, {"chutes-llama-maverick"}},
  {"chutes/Qwen/Qwen3-235B-A22B", "Qwen3 235B A22B (Chutes)", "chutes", S, 128000, 8192, 0.2, 0.6, T, N, {"chutes-qwen3"}},
  {"chutes/meta-llama/Llama-3.3-70B-Instruct", "Llama 3.3 70B (Chutes)", "chutes", B, 128000, 8192, 0.1, 0.3, T, N, {"chutes-llama-70b"}},
  // Venice
  {"venice-uncensored", "Venice Uncensored", "venice", Q, 32000, 8192, 0.2, 0.9, T, N, {"venice"}},
  {"llama-3.3-70b", "Llama 3.3 70B (Venice)", "venice", B, 128000, 8192, 0.7, 2.8, T, N, {}},
  {"qwen3-235b-a22b-instruct-2507", "Qwen3 235B Instruct (Venice)", "venice", S, 131072, 8192, 0.9, 4.5, T, N, {}},
};

struct GoRow {
  std::string_view id;
  std::string_view display_name;
  ModelTier tier;
};

const GoRow kGoModels[] = {
  {"glm-5", "GLM-5 (OpenCode Go)", S},
  {"glm-5.1", "GLM-5.1 (OpenCode Go)", S},
  {"kimi-k2.5", "Kimi K2.5 (OpenCode Go)", S},
  {"kimi-k2.6", "Kimi K2.6 (OpenCode Go)", S},
  {"mimo-v2.5", "MiMo V2.5 (OpenCode Go)", B},
  {"mimo-v2.5-pro", "MiMo V2.5 Pro (OpenCode Go)", S},
  {"minimax-m2.5", "MiniMax M2.5 (OpenCode Go)", B},
  {"minimax-m2.7", "MiniMax M2.7 (OpenCode Go)", B},
  {"qwen3.5-plus", "Qwen3.5 Plus (OpenCode Go)", Q},
  {"qwen3.6-plus", "Qwen3.6 Plus (OpenCode Go)", B},
  {"deepseek-v4-pro", "DeepSeek V4 Pro (OpenCode Go)", S},
  {"deepseek-v4-flash", "DeepSeek V4 Flash (OpenCode Go)", Q},
};

struct ProviderRow {
  std::string_view id;
  std::string_view display_name;
  std::string_view api_key_env;
  bool key_required;
  std::string_view base_url;
};

const ProviderRow kProviders[] = {
  {"anthropic", "Anthropic", "ANTHROPIC_API_KEY", T, urls::kAnthropic},
  {"openai", "OpenAI", "OPENAI_API_KEY", T, urls::kOpenAi},
  {"gemini", "Google Gemini", "GEMINI_API_KEY", T, urls::kGemini},
  {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY", T, urls::kDeepSeek},
  {"groq", "Groq", "GROQ_API_KEY", T, urls::kGroq},
  {"openrouter", "OpenRouter", "OPENROUTER_API_KEY", T, urls::kOpenRouter},
  {"standardcompute", "Standard Compute", "STANDARDCOMPUTE_API_KEY", T, urls::kStandardCompute},
  {"plixlang", "Plix Flow Lang (Infer)", "TESSIK_API_KEY", N, urls::kPlixlang},
  {"mistral", "Mistral AI", "MISTRAL_API_KEY", T, urls::kMistral},
  {"together", "Together AI", "TOGETHER_API_KEY", T, urls::kTogether},
  {"fireworks", "Fireworks AI", "FIREWORKS_API_KEY", T, urls::kFireworks},
  {"ollama", "Ollama (local)", "OLLAMA_API_KEY", N, urls::kOllama},
  {"ollama-cloud", "Ollama Cloud", "OLLAMA_API_KEY", T, urls::kOllamaCloud},
  {"vllm", "vLLM", "VLLM_API_KEY", N, urls::kVllm},
  {"lmstudio", "LM Studio", "LMSTUDIO_API_KEY", N, urls::kLmStudio},
  {"lemonade", "Lemonade", "LEMONADE_API_KEY", N, urls::kLemonade},
  {"perplexity", "Perplexity AI", "PERPLEXITY_API_KEY", T, urls::kPerplexity},
  {"cohere", "Cohere", "COHERE_API_KEY", T, urls::kCohere},
  {"ai21", "AI21 Labs", "AI21_API_KEY", T, urls::kAi21},
  {"cerebras", "Cerebras", "CEREBRAS_API_KEY", T, urls::kCerebras},
  {"sambanova", "SambaNova", "SAMBANOVA_API_KEY", T, urls::kSambaNova},
  {"huggingface", "Hugging Face", "HF_API_KEY", T, urls::kHuggingFace},
  {"xai", "xAI", "XAI_API_KEY", T, urls::kXai},
  {"replicate", "Replicate", "REPLICATE_API_TOKEN", T, urls::kReplicate},
  {"github-copilot", "GitHub Copilot", "GITHUB_TOKEN", T, urls::kCopilot},
  {"chutes", "Chutes.ai", "CHUTES_API_KEY", T, urls::kChutes},
  {"venice", "Venice.ai", "VENICE_API_KEY", T, urls::kVenice},
  {"opencode-go", "OpenCode Go", "OPENCODE_GO_API_KEY", T, urls::kOpenCodeGo},
  {"nvidia", "NVIDIA NIM", "NVIDIA_API_KEY", T, urls::kNvidia},
  {"qwen", "Qwen (Alibaba)", "DASHSCOPE_API_KEY", T, urls::kDashScope},
  {"minimax", "MiniMax", "MINIMAX_API_KEY", T, urls::kMiniMax},
  {"zhipu", "Zhipu AI (GLM)", "ZHIPU_API_KEY", T, urls::kZhipu},
  {"zhipu_coding", "Zhipu Coding (CodeGeeX)", "ZHIPU_API_KEY", T, urls::kZhipuCoding},
  {"zai", "Z.AI", "ZHIPU_API_KEY", T, urls::kZai},
  {"zai_coding", "Z.AI Coding", "ZHIPU_API_KEY", T, urls::kZaiCoding},
  {"moonshot", "Moonshot (Kimi)", "MOONSHOT_API_KEY", T, urls::kMoonshot},
  {"kimi_coding", "Kimi for Code", "KIMI_API_KEY", T, urls::kKimiCoding},
  {"qianfan", "Baidu Qianfan", "QIANFAN_API_KEY", T, urls::kQianfan},
  {"volcengine", "Volcano Engine (Doubao)", "VOLCENGINE_API_KEY", T, urls::kVolcengine},
  {"volcengine_coding", "Volcano Engine Coding Plan", "VOLCENGINE_API_KEY", T, urls::kVolcengineCoding},
  {"bedrock", "AWS Bedrock", "AWS_ACCESS_KEY_ID", T, urls::kBedrock},
  {"azure", "Azure OpenAI", "AZURE_OPENAI_API_KEY", T, ""},
  {"codex", "OpenAI Codex", "OPENAI_API_KEY", T, urls::kOpenAi},
  {"claude-code", "Claude Code", "", N, ""},
  {"qwen-code", "Qwen Code", "", N, ""},
};

const std::pair<std::string_view, std::string_view> kAliases[] = {
  {"sonnet", "claude-sonnet-4-6"}, {"claude-sonnet", "claude-sonnet-4-6"},
  {"haiku", "claude-haiku-4-5-20251001"}, {"claude-haiku", "claude-haiku-4-5-20251001"},
  {"opus", "claude-opus-4-6"}, {"claude-opus", "claude-opus-4-6"},
  {"gpt4", "gpt-4o"}, {"gpt4o", "gpt-4o"},
  {"gpt4-mini", "gpt-4o-mini"},
  {"gpt5", "gpt-5.2"},
  {"gpt5-mini", "gpt-5-mini"},
  {"flash", "gemini-2.5-flash"},
  {"gemini-pro", "gemini-3.1-pro-preview"},
  {"gemini-flash", "gemini-3-flash-preview"},
  {"deepseek", "deepseek-chat"}, {"deepseek-v3", "deepseek-chat"},
  {"llama", "llama-3.3-70b-versatile"}, {"llama-70b", "llama-3.3-70b-versatile"},
  {"mixtral", "mixtral-8x7b-32768"},
  {"mistral", "mistral-large-latest"},
  {"codestral", "codestral-latest"},
  {"deepseek-r1", "deepseek-reasoner"},
  {"mistral-nemo", "open-mistral-nemo"},
  {"pixtral", "pixtral-large-latest"},
  {"grok", "grok-4-0709"}, {"grok-4", "grok-4-0709"},
  {"grok-mini", "grok-2-mini"},
  {"grok3", "grok-3"},
  {"grok-fast", "grok-4-1-fast-reasoning"},
  {"sonar", "sonar-pro"},
  {"jamba", "jamba-1.5-large"},
  {"command-r", "command-r-plus"},
  {"command", "command-a"},
  {"copilot", "copilot/gpt-4o"}, {"copilot-4o", "copilot/gpt-4o"}, {"copilot-gpt4o", "copilot/gpt-4o"},
  {"copilot-4", "copilot/gpt-4"}, {"copilot-gpt4", "copilot/gpt-4"},
  {"qwen", "qwen-plus"},
  {"glm", "glm-5-20250605"},
  {"ernie", "ernie-4.5-8k"},
  {"kimi", "kimi-k2"},
  {"moonshot", "moonshot-v1-128k"},
  {"minimax", "MiniMax-M2.7"}, {"minimax-m2.7", "MiniMax-M2.7"},
  {"minimax-m2.5", "MiniMax-M2.5"},
  {"minimax-m2.5-highspeed", "MiniMax-M2.5-highspeed"}, {"minimax-highspeed", "MiniMax-M2.5-highspeed"},
  {"minimax-m2.1", "MiniMax-M2.1"},
  {"codegeex", "codegeex-4"},
  {"codex", "codex/gpt-5.4"}, {"codex-5.4", "codex/gpt-5.4"},
  {"codex-4.1", "codex/gpt-4.1"},
  {"codex-o4", "codex/o4-mini"},
  {"nemotron", "nvidia/llama-3.1-nemotron-70b-instruct"},
  {"venice", "venice-uncensored"},
  {"opencode-go", "kimi-k2.6"}, {"go", "kimi-k2.6"},
  {"claude-code", "claude-code/sonnet"}, {"claude-code-sonnet", "claude-code/sonnet"},
  {"claude-code-opus", "claude-code/opus"},
  {"claude-code-haiku", "claude-code/haiku"},
  {"qwen-code", "qwen-code/qwen3-coder"}, {"qwen-coder", "qwen-code/qwen3-coder"},
  {"qwen-coder-plus", "qwen-code/qwen-coder-plus"},
  {"qwq", "qwen-code/qwq-32b"},
  {"openrouter/free", "openrouter/meta-llama/llama-3.1-8b-instruct:free"},
  {"free", "openrouter/meta-llama/llama-3.1-8b-instruct:free"},
  {"free-reasoning", "openrouter/deepseek/deepseek-r1:free"},
};
// clang-format on

ModelCatalogEntry entry_of(const Row& r) {
  ModelCatalogEntry e;
  e.id = std::string(r.id);
  e.display_name = std::string(r.display_name);
  e.provider = std::string(r.provider);
  e.tier = r.tier;
  e.context_window = r.context_window;
  e.max_output_tokens = r.max_output_tokens;
  e.input_cost_per_m = r.input_cost_per_m;
  e.output_cost_per_m = r.output_cost_per_m;
  e.supports_tools = r.tools;
  e.supports_vision = r.vision;
  e.supports_streaming = true;
  e.aliases.reserve(r.aliases.size());
  for (auto a : r.aliases) e.aliases.emplace_back(a);
  return e;
}

}  // namespace

ModelCatalogEntry go_model(std::string_view id, std::string_view display_name, ModelTier tier) {
  ModelCatalogEntry e;
  e.id = std::string(id);
  e.display_name = std::string(display_name);
  e.provider = "opencode-go";
  e.tier = tier;
  e.context_window = 128000;
  e.max_output_tokens = 8192;
  e.input_cost_per_m = 0.15;
  e.output_cost_per_m = 0.45;
  e.supports_tools = true;
  e.supports_vision = false;
  e.supports_streaming = true;
  e.aliases = {"opencode-go/" + std::string(id)};
  return e;
}

std::vector<ProviderInfo> builtin_providers() {
  std::vector<ProviderInfo> out;
  out.reserve(std::size(kProviders));
  for (const auto& p : kProviders) {
    ProviderInfo info;
    info.id = std::string(p.id);
    info.display_name = std::string(p.display_name);
    info.api_key_env = std::string(p.api_key_env);
    info.base_url = std::string(p.base_url);
    info.key_required = p.key_required;
    info.auth_status = p.key_required ? AuthStatus::Missing : AuthStatus::NotRequired;
    info.model_count = 0;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ModelCatalogEntry> builtin_models() {
  std::vector<ModelCatalogEntry> out;
  out.reserve(std::size(kModels) + std::size(kGoModels));
  for (const auto& r : kModels) out.push_back(entry_of(r));
  for (const auto& g : kGoModels) out.push_back(go_model(g.id, g.display_name, g.tier));
  return out;
}

std::vector<std::pair<std::string, std::string>> builtin_aliases() {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(std::size(kAliases));
  for (const auto& [alias, id] : kAliases) out.emplace_back(alias, id);
  return out;
}

}  // namespace kestovan::runtime::llm
