#pragma once
// The chat platforms the dashboard can set up: display texts, form fields (which of them
// hold secrets and in which variables), setup steps and a sample section. The one source of
// platform names, field keys and default secret variables for the channel routes.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "kestovan/types/config/channels.hpp"

namespace kestovan::api {

enum class FieldType { Secret, Text, Number, List };
std::string_view field_type_name(FieldType t);

struct ChannelField {
  std::string_view key;
  std::string_view label;
  FieldType field_type = FieldType::Text;
  std::string_view env_var;  // empty: the field holds its value itself
  std::string_view placeholder;
  bool required = false;
  bool advanced = false;
};

struct ChannelMeta {
  std::string_view name;
  std::string_view display_name;
  std::string_view icon;
  std::string_view description;
  std::string_view category;
  std::string_view difficulty;
  std::string_view setup_time;
  std::string_view quick_setup;
  std::string_view setup_type;
  std::span<const ChannelField> fields;
  std::span<const std::string_view> setup_steps;
  std::string_view config_template;
};

// The 42 platforms in listing order (`mqtt` has no row: it is set up by hand only).
std::span<const ChannelMeta> channel_registry();
// Exact, case-sensitive.
const ChannelMeta* find_channel(std::string_view name);

// Whether the registry platform `name` has a section in `channels`.
bool is_channel_configured(const types::ChannelsConfig& channels, std::string_view name);
// The section as the configuration model writes it; none when absent or not a registry name.
std::optional<nlohmann::json> channel_config_values(const types::ChannelsConfig& channels, std::string_view name);

// One form field as the listing shows it; a secret's value is never included, only whether
// its variable is set. Inline secrets (text fields such as WeCom's token) show `has_value`
// only as well.
nlohmann::json build_field_json(const ChannelField& field, const std::optional<nlohmann::json>& values);

}  // namespace kestovan::api
