// Whether an Ollama request goes to the cloud service or to a local host, and which key (if
// any) it carries. A local server needs no key, and OLLAMA_API_KEY is never sent to a remote
// server that is not the cloud service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::llm {

// Host of the Ollama cloud service.
inline constexpr std::string_view kOllamaCloudHost = "ollama.com";
// A key with exactly this value counts as no key.
inline constexpr std::string_view kOllamaLocalPlaceholderKey = "ollama-local";

std::string ollama_root_url(std::string_view base_url);
std::optional<std::string> host_from_base_url(std::string_view base_url);
bool is_ollama_cloud_host(std::string_view base_url);
bool is_ollama_local_host(std::string_view base_url);
bool is_ollama_provider_id(std::string_view provider);
bool is_ollama_cloud_provider_id(std::string_view provider);
// The key to send; empty means none. `explicit_key` is absent when the caller has no key.
std::string resolve_ollama_api_key(std::string_view provider, std::string_view base_url,
                                   std::optional<std::string_view> explicit_key);

}  // namespace kestovan::runtime::llm
