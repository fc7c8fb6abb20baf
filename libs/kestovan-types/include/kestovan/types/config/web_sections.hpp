#pragma once
// The `web` (search providers and page fetcher), `browser` and `docker` sections of
// config.toml. Search keys are named by variable (`api_key_env`), never held here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

enum class SearchProvider : std::uint8_t { Brave, Tavily, Perplexity, DuckDuckGo, Searxng, Auto };
enum class DockerSandboxMode : std::uint8_t { Off, NonMain, All };
enum class DockerScope : std::uint8_t { Session, Agent, Shared };

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::SearchProvider> {
  using E = types::SearchProvider;
  static constexpr std::array<EnumName<E>, 6> names = {{
      {E::Brave, "brave"},
      {E::Tavily, "tavily"},
      {E::Perplexity, "perplexity"},
      {E::DuckDuckGo, "duck_duck_go"},
      {E::Searxng, "searxng"},
      {E::Auto, "auto"},
  }};
};

template <>
struct EnumNames<types::DockerSandboxMode> {
  using E = types::DockerSandboxMode;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Off, "off"},
      {E::NonMain, "non_main"},
      {E::All, "all"},
  }};
};

template <>
struct EnumNames<types::DockerScope> {
  using E = types::DockerScope;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Session, "session"},
      {E::Agent, "agent"},
      {E::Shared, "shared"},
  }};
};

}  // namespace kestovan::base

namespace kestovan::types {

struct BraveSearchConfig {
  std::string api_key_env = "BRAVE_API_KEY";
  std::uint64_t max_results = 5;
  std::string country;
  std::string search_lang;
  std::string freshness;

  friend bool operator==(const BraveSearchConfig&, const BraveSearchConfig&) = default;
  static constexpr std::string_view record_name = "BraveSearchConfig";
  static constexpr auto fields = base::record_fields(base::field("api_key_env", &BraveSearchConfig::api_key_env),
                                                     base::field("max_results", &BraveSearchConfig::max_results),
                                                     base::field("country", &BraveSearchConfig::country),
                                                     base::field("search_lang", &BraveSearchConfig::search_lang),
                                                     base::field("freshness", &BraveSearchConfig::freshness));
};

struct TavilySearchConfig {
  std::string api_key_env = "TAVILY_API_KEY";
  std::string search_depth = "basic";
  std::uint64_t max_results = 5;
  bool include_answer = true;

  friend bool operator==(const TavilySearchConfig&, const TavilySearchConfig&) = default;
  static constexpr std::string_view record_name = "TavilySearchConfig";
  static constexpr auto fields =
      base::record_fields(base::field("api_key_env", &TavilySearchConfig::api_key_env),
                          base::field("search_depth", &TavilySearchConfig::search_depth),
                          base::field("max_results", &TavilySearchConfig::max_results),
                          base::field("include_answer", &TavilySearchConfig::include_answer));
};

struct PerplexitySearchConfig {
  std::string api_key_env = "PERPLEXITY_API_KEY";
  std::string model = "sonar";

  friend bool operator==(const PerplexitySearchConfig&, const PerplexitySearchConfig&) = default;
  static constexpr std::string_view record_name = "PerplexitySearchConfig";
  static constexpr auto fields = base::record_fields(base::field("api_key_env", &PerplexitySearchConfig::api_key_env),
                                                     base::field("model", &PerplexitySearchConfig::model));
};

struct SearxngSearchConfig {
  std::string url;  // empty: no instance configured

  friend bool operator==(const SearxngSearchConfig&, const SearxngSearchConfig&) = default;
  static constexpr std::string_view record_name = "SearxngSearchConfig";
  static constexpr auto fields = base::record_fields(base::field("url", &SearxngSearchConfig::url));
};

struct WebFetchConfig {
  std::uint64_t max_chars = 50000;
  std::uint64_t max_response_bytes = 10485760;
  std::uint64_t timeout_secs = 30;
  bool readability = true;
  std::vector<std::string> ssrf_allowed_hosts;

  friend bool operator==(const WebFetchConfig&, const WebFetchConfig&) = default;
  static constexpr std::string_view record_name = "WebFetchConfig";
  static constexpr auto fields =
      base::record_fields(base::field("max_chars", &WebFetchConfig::max_chars),
                          base::field("max_response_bytes", &WebFetchConfig::max_response_bytes),
                          base::field("timeout_secs", &WebFetchConfig::timeout_secs),
                          base::field("readability", &WebFetchConfig::readability),
                          base::field("ssrf_allowed_hosts", &WebFetchConfig::ssrf_allowed_hosts));
};

struct WebConfig {
  SearchProvider search_provider = SearchProvider::Auto;
  std::uint64_t cache_ttl_minutes = 15;
  BraveSearchConfig brave;
  TavilySearchConfig tavily;
  PerplexitySearchConfig perplexity;
  SearxngSearchConfig searxng;
  WebFetchConfig fetch;

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
  static constexpr std::string_view record_name = "WebConfig";
  static constexpr auto fields = base::record_fields(
      base::field("search_provider", &WebConfig::search_provider),
      base::field("cache_ttl_minutes", &WebConfig::cache_ttl_minutes), base::field("brave", &WebConfig::brave),
      base::field("tavily", &WebConfig::tavily), base::field("perplexity", &WebConfig::perplexity),
      base::field("searxng", &WebConfig::searxng), base::field("fetch", &WebConfig::fetch));
};

struct BrowserConfig {
  bool enabled = true;
  bool headless = true;
  std::string default_mode = "headless";  // "headless", "headed" or "attach"
  std::uint16_t attach_port = 9222;
  std::uint32_t viewport_width = 1280;
  std::uint32_t viewport_height = 720;
  std::uint64_t timeout_secs = 30;
  std::uint64_t idle_timeout_secs = 300;
  std::uint64_t max_sessions = 5;
  std::optional<std::string> chromium_path;

  friend bool operator==(const BrowserConfig&, const BrowserConfig&) = default;
  static constexpr std::string_view record_name = "BrowserConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &BrowserConfig::enabled), base::field("headless", &BrowserConfig::headless),
      base::field("default_mode", &BrowserConfig::default_mode),
      base::field("attach_port", &BrowserConfig::attach_port),
      base::field("viewport_width", &BrowserConfig::viewport_width),
      base::field("viewport_height", &BrowserConfig::viewport_height),
      base::field("timeout_secs", &BrowserConfig::timeout_secs),
      base::field("idle_timeout_secs", &BrowserConfig::idle_timeout_secs),
      base::field("max_sessions", &BrowserConfig::max_sessions),
      base::field("chromium_path", &BrowserConfig::chromium_path));
};

struct DockerSandboxConfig {
  bool enabled = false;
  std::string image = "python:3.12-slim";
  std::string container_prefix = "duskwell-sandbox";
  std::string workdir = "/workspace";
  std::string network = "none";
  std::string memory_limit = "512m";
  double cpu_limit = 1.0;
  std::uint64_t timeout_secs = 60;
  bool read_only_root = true;
  std::vector<std::string> cap_add;
  std::vector<std::string> tmpfs = {"/tmp:size=64m"};
  std::uint32_t pids_limit = 100;
  DockerSandboxMode mode = DockerSandboxMode::Off;
  DockerScope scope = DockerScope::Session;
  std::uint64_t reuse_cool_secs = 300;
  std::uint64_t idle_timeout_secs = 86400;
  std::uint64_t max_age_secs = 604800;
  std::vector<std::string> blocked_mounts;

  friend bool operator==(const DockerSandboxConfig&, const DockerSandboxConfig&) = default;
  static constexpr std::string_view record_name = "DockerSandboxConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &DockerSandboxConfig::enabled), base::field("image", &DockerSandboxConfig::image),
      base::field("container_prefix", &DockerSandboxConfig::container_prefix),
      base::field("workdir", &DockerSandboxConfig::workdir), base::field("network", &DockerSandboxConfig::network),
      base::field("memory_limit", &DockerSandboxConfig::memory_limit),
      base::field("cpu_limit", &DockerSandboxConfig::cpu_limit),
      base::field("timeout_secs", &DockerSandboxConfig::timeout_secs),
      base::field("read_only_root", &DockerSandboxConfig::read_only_root),
      base::field("cap_add", &DockerSandboxConfig::cap_add), base::field("tmpfs", &DockerSandboxConfig::tmpfs),
      base::field("pids_limit", &DockerSandboxConfig::pids_limit), base::field("mode", &DockerSandboxConfig::mode),
      base::field("scope", &DockerSandboxConfig::scope),
      base::field("reuse_cool_secs", &DockerSandboxConfig::reuse_cool_secs),
      base::field("idle_timeout_secs", &DockerSandboxConfig::idle_timeout_secs),
      base::field("max_age_secs", &DockerSandboxConfig::max_age_secs),
      base::field("blocked_mounts", &DockerSandboxConfig::blocked_mounts));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in web_sections.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::BraveSearchConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::TavilySearchConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::WebFetchConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::WebConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::BrowserConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::DockerSandboxConfig);
