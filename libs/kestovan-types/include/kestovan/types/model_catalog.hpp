#pragma once
// Records of the model catalog: one model entry, its tier, and one provider with the state
// of its credential. The API and the dashboard read their serialised forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

enum class ModelTier : std::uint8_t { Frontier, Smart, Balanced, Fast, Local, Custom };

// Whether a provider can be used as configured.
enum class AuthStatus : std::uint8_t { Configured, Missing, NotRequired };

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::ModelTier> {
  using E = kestovan::types::ModelTier;
  static constexpr std::array<EnumName<E>, 6> names = {{
      {E::Frontier, "frontier"},
      {E::Smart, "smart"},
      {E::Balanced, "balanced"},
      {E::Fast, "fast"},
      {E::Local, "local"},
      {E::Custom, "custom"},
  }};
};

template <>
struct kestovan::base::EnumNames<kestovan::types::AuthStatus> {
  using E = kestovan::types::AuthStatus;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Configured, "configured"},
      {E::Missing, "missing"},
      {E::NotRequired, "not_required"},
  }};
};

namespace kestovan::types {

inline std::string_view to_string(ModelTier t) { return base::enum_to_string(t); }
inline std::string_view to_string(AuthStatus s) { return base::enum_to_string(s); }

// One model of the catalog. Every key is written; only `aliases` may be missing on reading.
struct ModelCatalogEntry {
  std::string id;  // as the provider names it
  std::string display_name;
  std::string provider;  // the `id` of the serving provider
  ModelTier tier = ModelTier::Balanced;
  std::uint64_t context_window = 0;     // tokens
  std::uint64_t max_output_tokens = 0;  // tokens
  double input_cost_per_m = 0.0;        // US dollars per million input tokens
  double output_cost_per_m = 0.0;
  bool supports_tools = false;
  bool supports_vision = false;
  bool supports_streaming = false;
  std::vector<std::string> aliases;

  static constexpr std::string_view record_name = "ModelCatalogEntry";
  static constexpr auto fields =
      base::record_fields(base::field("id", &ModelCatalogEntry::id).required(),
                          base::field("display_name", &ModelCatalogEntry::display_name).required(),
                          base::field("provider", &ModelCatalogEntry::provider).required(),
                          base::field("tier", &ModelCatalogEntry::tier).required(),
                          base::field("context_window", &ModelCatalogEntry::context_window).required(),
                          base::field("max_output_tokens", &ModelCatalogEntry::max_output_tokens).required(),
                          base::field("input_cost_per_m", &ModelCatalogEntry::input_cost_per_m).required(),
                          base::field("output_cost_per_m", &ModelCatalogEntry::output_cost_per_m).required(),
                          base::field("supports_tools", &ModelCatalogEntry::supports_tools).required(),
                          base::field("supports_vision", &ModelCatalogEntry::supports_vision).required(),
                          base::field("supports_streaming", &ModelCatalogEntry::supports_streaming).required(),
                          base::field("aliases", &ModelCatalogEntry::aliases));
};

// One model provider. The providers API writes its JSON from these members by hand.
struct ProviderInfo {
  std::string id;
  std::string display_name;
  std::string api_key_env;  // environment variable holding the credential
  std::string base_url;
  bool key_required = true;
  AuthStatus auth_status = AuthStatus::Missing;  // set by the catalog
  std::size_t model_count = 0;                   // set by the catalog
};

}  // namespace kestovan::types

// Readers and writers compiled once, in model_catalog.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::ModelCatalogEntry);
