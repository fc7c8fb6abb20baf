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

std::expected<std::string, std::string> dump_json(const nlohmann::json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  auto v = base::parse_json(text);
  if (!v) return std::unexpected(v.error().to_string());
  auto j = base::to_json_value(*v);
  if (!j) return std::unexpected(j.error());
  return std::move(*j);
}

}  // namespace kestovan::memory::detail
