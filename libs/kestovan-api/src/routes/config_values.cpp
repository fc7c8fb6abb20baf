#include "kestovan/api/routes/config_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::api {

namespace {

constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Numbers and scalars shared by both conversions; nothing for null and containers.
std::optional<base::Value> scalar_to_toml(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return base::Value::from_bool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return base::Value::from_int(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return base::Value::from_uint(std::min(v.get<std::uint64_t>(), kI64Max));
    case nlohmann::json::value_t::number_float:
      return base::Value::from_double(v.get<double>());
    case nlohmann::json::value_t::string:
      return base::Value::from_string(v.get<std::string>());
    default:
      return std::nullopt;
  }
}

}  // namespace

// Inserts or replaces `key`, keeping the table's keys in ascending order.
void set_toml_key(base::Value& table, std::string_view key, base::Value value) {
  if (table.kind != base::ValueKind::Map) table = base::Value::map();
  if (base::Value* existing = table.find(key)) {
    *existing = std::move(value);
    return;
  }
  auto pos = std::find_if(table.entries.begin(), table.entries.end(),
                          [&](const auto& e) { return e.first.is_string() && e.first.text > key; });
  table.entries.insert(pos, {base::Value::from_string(std::string(key)), std::move(value)});
}

void remove_toml_key(base::Value& table, std::string_view key) {
  std::erase_if(table.entries, [&](const auto& e) { return e.first.is_string() && e.first.text == key; });
}

std::expected<std::unordered_map<std::string, std::string>, std::string> json_string_map(
    const std::optional<nlohmann::json>& value) {
  std::unordered_map<std::string, std::string> out;
  if (!value) return out;
  if (!value->is_object()) return std::unexpected(std::string("Expected JSON object"));
  for (const auto& [k, v] : value->items()) {  // std::map order: ascending bytes
    if (v.is_string())
      out.emplace(k, v.get<std::string>());
    else if (v.is_null())
      out.emplace(k, "");
    else
      return std::unexpected(fmt::format("Field '{}' must be a string", k));
  }
  return out;
}

base::Value json_to_toml_value(const nlohmann::json& value) {
  if (auto scalar = scalar_to_toml(value)) return *scalar;
  return base::Value::from_string(base::compact_json(value));
}

std::optional<base::Value> json_value_to_toml(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_array()) {
    auto arr = base::Value::array();
    for (const auto& item : value)
      if (auto converted = json_value_to_toml(item)) arr.push(std::move(*converted));
    return arr;
  }
  if (value.is_object()) {
    auto table = base::Value::map();
    for (const auto& [k, v] : value.items())
      if (auto converted = json_value_to_toml(v))
        table.entries.emplace_back(base::Value::from_string(k), std::move(*converted));
    return table;
  }
  return scalar_to_toml(value);
}

void set_toml_opt_value(base::Value& table, std::string_view key, const std::optional<std::string>& value) {
  if (value && !value->empty())
    set_toml_key(table, key, base::Value::from_string(*value));
  else
    remove_toml_key(table, key);
}

void set_string_array_root(base::Value& table, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) {
    remove_toml_key(table, key);
    return;
  }
  auto arr = base::Value::array();
  for (const auto& v : values) arr.push(base::Value::from_string(v));
  set_toml_key(table, key, std::move(arr));
}

std::string remove_toml_section(std::string_view document, std::string_view section) {
  const std::string header = "[" + std::string(section) + "]";
  std::string out;
  bool inside = false;
  std::string_view rest = document;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = base::utf8::trim(line);
    if (!inside) {
      if (trimmed == header) {
        inside = true;
        continue;
      }
    } else {
      if (trimmed.empty() || !trimmed.starts_with('[') || trimmed == header) continue;
      inside = false;
    }
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace kestovan::api
