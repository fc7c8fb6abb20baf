#pragma once
// Product telemetry: coarse usage records as JSON-lines files in <data home>/product_telemetry.
// A record holds only enumerated words and counts in bands, never message text, prompts,
// paths or names; each line carries the UTC day it was written so day totals can be picked
// out of an ever-growing file.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestovan::kernel::product_telemetry_jsonl {

// Appends `value` as one compact line (keys sorted) to <home>/product_telemetry/<name>. An
// object without a "day" key gains today's UTC date. Never fails and never logs: a refused
// name (anything but ASCII letters, digits, "-", "." and "_"), a folder or file that cannot
// be made and a failed write lose the one record. Each line is a single append write, so
// concurrent writers never split or interleave lines.
void append_jsonl(const std::filesystem::path& home, std::string_view name, nlohmann::json value);

// Today's UTC date as "YYYY-MM-DD".
std::string utc_day_label();

// "openrouter", "anthropic", "openai", "groq", "google", "mistral", "cohere", "local_http",
// "unset" or "other".
std::string_view provider_kind_band(std::string_view provider);
// "plix_library", "workspaces_or_agents" or "other".
std::string_view plix_path_scope_band(std::string_view path);
// "plix", "lang" or "other".
std::string_view plix_source_ext_band(std::string_view path);
// A count as "0", "1", "2_5", "6_20" or "21_plus".
std::string_view count_band(std::uint64_t n);

}  // namespace kestovan::kernel::product_telemetry_jsonl
