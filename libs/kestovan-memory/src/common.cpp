#include "common.hpp"

#include "kestovan/base/time.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::memory::detail {

std::string to_db_time(const base::Timestamp& t) {
  std::string s = t.to_rfc3339();
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

std::string now_text() { return to_db_time(base::Timestamp::now()); }

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  auto v = base::parse_json(text);
  if (!v) return std::unexpected(v.error().to_string());
  auto j = base::to_json_value(*v);
  if (!j) return std::unexpected(j.error());
  return std::move(*j);
}

std::string json_map_text(const std::map<std::string, nlohmann::json>& map) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : map) j[k] = v;
  return base::compact_json(j);
}

std::map<std::string, nlohmann::json> parse_json_map(std::string_view text) {
  std::map<std::string, nlohmann::json> out;
  if (text == "{}") return out;  // what nearly every stored row holds
  auto j = parse_json_text(text);
  if (!j || !j->is_object()) return out;
  for (auto& [k, v] : j->items()) out.emplace(k, v);
  return out;
}

base::Timestamp time_or_now(std::string_view text) {
  if (auto t = base::Timestamp::parse_rfc3339(text)) return *t;
  return base::Timestamp::now();
}

}  // namespace kestovan::memory::detail
