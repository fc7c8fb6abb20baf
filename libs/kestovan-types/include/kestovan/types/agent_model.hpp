#pragma once
// The model sections of an agent manifest: the primary model, the fallback models tried
// after it, and the three-tier routing by request complexity.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

// Writes a 32-bit float field. TOML (agent.toml, rewritten after edits) gets the shortest
// decimal that reads back to the same float, so 0.7 stays 0.7 instead of 0.699999988...;
// JSON and MessagePack keep the format's usual handling of a 32-bit float.
base::Value write_f32_field(const float& f, const base::WriteCtx& ctx);

// A default-constructed value is the default model section; missing keys keep it.
struct ModelConfig {
  std::string provider = "default";
  std::string model = "default";
  std::uint32_t max_tokens = 4096;
  float temperature = 0.7f;
  std::string system_prompt = "You are a helpful AI agent.";
  std::optional<std::string> api_key_env;  // name of the variable holding the API key
  std::optional<std::string> base_url;     // endpoint to use instead of the provider's usual one

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;

  static constexpr std::string_view record_name = "ModelConfig";
  static constexpr auto fields = base::record_fields(
      base::field("provider", &ModelConfig::provider), base::field("model", &ModelConfig::model).alias("name"),
      base::field("max_tokens", &ModelConfig::max_tokens),
      base::field("temperature", &ModelConfig::temperature).writer(&write_f32_field),
      base::field("system_prompt", &ModelConfig::system_prompt), base::field("api_key_env", &ModelConfig::api_key_env),
      base::field("base_url", &ModelConfig::base_url));
};

// No default and no alias: `provider` and `model` must both be given.
struct FallbackModel {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;

  friend bool operator==(const FallbackModel&, const FallbackModel&) = default;

  static constexpr std::string_view record_name = "FallbackModel";
  static constexpr auto fields = base::record_fields(base::field("provider", &FallbackModel::provider).required(),
                                                     base::field("model", &FallbackModel::model).required(),
                                                     base::field("api_key_env", &FallbackModel::api_key_env),
                                                     base::field("base_url", &FallbackModel::base_url));
};

struct ModelRoutingConfig {
  std::string simple_model = "claude-haiku-4-5-20251001";
  std::string medium_model = "claude-sonnet-4-20250514";
  std::string complex_model = "claude-sonnet-4-20250514";
  std::uint32_t simple_threshold = 100;
  std::uint32_t complex_threshold = 500;

  friend bool operator==(const ModelRoutingConfig&, const ModelRoutingConfig&) = default;

  static constexpr std::string_view record_name = "ModelRoutingConfig";
  static constexpr auto fields =
      base::record_fields(base::field("simple_model", &ModelRoutingConfig::simple_model),
                          base::field("medium_model", &ModelRoutingConfig::medium_model),
                          base::field("complex_model", &ModelRoutingConfig::complex_model),
                          base::field("simple_threshold", &ModelRoutingConfig::simple_threshold),
                          base::field("complex_threshold", &ModelRoutingConfig::complex_threshold));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in agent_model.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::ModelConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::FallbackModel);
KESTOVAN_EXTERN_RECORD(kestovan::types::ModelRoutingConfig);
