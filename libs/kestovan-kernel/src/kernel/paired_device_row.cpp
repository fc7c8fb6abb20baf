// The rule boot applies to each stored paired-device row.

#include <nlohmann/json.hpp>

#include "kestovan/kernel/pairing.hpp"

namespace kestovan::kernel {

std::optional<PairedDevice> paired_device_from_row(const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto time = [&](const char* key) -> std::optional<base::Timestamp> {
    auto t = text(key);
    return t ? base::Timestamp::parse_rfc3339(*t) : std::nullopt;
  };
  auto device_id = text("device_id");
  if (!device_id) return std::nullopt;
  auto display_name = text("display_name");
  if (!display_name) return std::nullopt;
  auto platform = text("platform");
  if (!platform) return std::nullopt;
  auto paired_at = time("paired_at");
  if (!paired_at) return std::nullopt;
  auto last_seen = time("last_seen");
  if (!last_seen) return std::nullopt;
  return PairedDevice{std::move(*device_id), std::move(*display_name), std::move(*platform), *paired_at, *last_seen,
                      text("push_token")};
}

std::vector<PairedDevice> paired_devices_from_rows(const std::vector<nlohmann::json>& rows) {
  std::vector<PairedDevice> out;
  for (const auto& row : rows)
    if (auto d = paired_device_from_row(row)) out.push_back(std::move(*d));
  return out;
}

}  // namespace kestovan::kernel
