#include "kestovan/memory/paired_devices.hpp"

#include "common.hpp"

namespace kestovan::memory {

using detail::sql_error;
using types::DuskwellError;

std::expected<void, DuskwellError> save_paired_device(const std::shared_ptr<base::SqlitePool>& pool,
                                                      const std::string& device_id, const std::string& display_name,
                                                      const std::string& platform, const std::string& paired_at,
                                                      const std::string& last_seen,
                                                      const std::optional<std::string>& push_token) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(DuskwellError::Memory(conn.error()));
  auto st = (*conn)->cached(
      "INSERT OR REPLACE INTO paired_devices (device_id, display_name, platform, paired_at, "
      "last_seen, push_token) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return std::unexpected(sql_error(st.error()));
  base::SqlResult<void> r = (*st)->bind_text(1, device_id);
  if (r) r = (*st)->bind_text(2, display_name);
  if (r) r = (*st)->bind_text(3, platform);
  if (r) r = (*st)->bind_text(4, paired_at);
  if (r) r = (*st)->bind_text(5, last_seen);
  if (r) r = (*st)->bind_optional_text(6, push_token);
  if (r) r = (*st)->run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

std::expected<std::vector<nlohmann::json>, DuskwellError> load_paired_devices(
    const std::shared_ptr<base::SqlitePool>& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(DuskwellError::Memory(conn.error()));
  auto st = (*conn)->cached(
      "SELECT device_id, display_name, platform, paired_at, last_seen, push_token FROM "
      "paired_devices");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  static constexpr const char* kKeys[] = {"device_id", "display_name", "platform", "paired_at", "last_seen"};
  std::vector<nlohmann::json> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    nlohmann::json obj = nlohmann::json::object();
    for (int i = 0; i < 5; ++i) {
      auto v = s.column_text_strict(i);
      if (!v) return std::unexpected(sql_error(v.error()));
      obj[kKeys[i]] = std::move(*v);
    }
    auto token = s.column_optional_text(5);
    if (!token) return std::unexpected(sql_error(token.error()));
    obj["push_token"] = *token ? nlohmann::json(**token) : nlohmann::json(nullptr);
    out.push_back(std::move(obj));
  }
  return out;
}

std::expected<void, DuskwellError> remove_paired_device(const std::shared_ptr<base::SqlitePool>& pool,
                                                        const std::string& device_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(DuskwellError::Memory(conn.error()));
  auto st = (*conn)->cached("DELETE FROM paired_devices WHERE device_id = ?1");
  if (!st) return std::unexpected(sql_error(st.error()));
  base::SqlResult<void> r = (*st)->bind_text(1, device_id);
  if (r) r = (*st)->run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

}  // namespace kestovan::memory
