#pragma once
// Small pure conversions the configuration routes use to turn JSON request bodies into
// configuration: a JSON object into a string map, JSON values into TOML values, two edits
// of a TOML table and the removal of one section from TOML text. A TOML table here is a
// base::Value map (as the configuration reader produces), kept in ascending key order.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestovan/base/value.hpp"

namespace kestovan::api {

// No value: an empty map. Not an object: "Expected JSON object". String members as they
// are, null members as "", any other member fails with "Field '<key>' must be a string"
// (the first such key in ascending order).
std::expected<std::unordered_map<std::string, std::string>, std::string> json_string_map(
    const std::optional<nlohmann::json>& value);

// One value for the configuration-set route: booleans, integers (above the signed 64-bit
// range: its largest value), other numbers as floats and strings carry over; null, arrays
// and objects become a string of their compact JSON text.
base::Value json_to_toml_value(const nlohmann::json& value);

// Recursive, for manifest patches: nulls give none and are left out of arrays and tables.
std::optional<base::Value> json_value_to_toml(const nlohmann::json& value);

// Sets the key (in its sorted place when new; a table that is not a map becomes one).
void set_toml_key(base::Value& table, std::string_view key, base::Value value);
void remove_toml_key(base::Value& table, std::string_view key);
// A present, non-empty text sets the key to that string; otherwise the key is removed.
void set_toml_opt_value(base::Value& table, std::string_view key, const std::optional<std::string>& value);
// A non-empty list sets the key to an array of strings; an empty one removes the key.
void set_string_array_root(base::Value& table, std::string_view key, const std::vector<std::string>& values);

// The document without every "[section]" block (up to the next line starting with "[");
// lines come out ended by one line feed each.
std::string remove_toml_section(std::string_view document, std::string_view section);

}  // namespace kestovan::api
