#include "kestovan/memory/structured.hpp"

#include "common.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::memory {

using detail::pool_error;
using detail::Result;
using detail::sql_error;
using types::DuskwellError;

Result<void> StructuredStore::set(const types::AgentId& agent_id, const std::string& key, const nlohmann::json& value) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  const std::string text = base::compact_json(value);
  const std::string now = detail::now_text();
  auto st = (*conn)->cached(
      "INSERT INTO kv_store (agent_id, key, value, version, updated_at) VALUES (?1, ?2, ?3, 1, ?4)\n"
      "    ON CONFLICT(agent_id, key) DO UPDATE SET value = ?3, version = version + 1, updated_at = ?4");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  base::SqlResult<void> r = s.bind_text(1, agent_id.to_string());
  if (r) r = s.bind_text(2, key);
  if (r) r = s.bind_blob(3, std::span<const std::uint8_t>(bytes, text.size()));
  if (r) r = s.bind_text(4, now);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

Result<std::optional<nlohmann::json>> StructuredStore::get(const types::AgentId& agent_id, const std::string& key) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached("SELECT value FROM kv_store WHERE agent_id = ?1 AND key = ?2");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> b = s.bind_text(1, agent_id.to_string());
  if (b) b = s.bind_text(2, key);
  if (!b) return std::unexpected(sql_error(b.error()));
  auto row = s.step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::optional<nlohmann::json>{};
  if (s.column_type(0) != base::SqlType::Blob) {
    return std::unexpected(DuskwellError::Memory("Invalid column type at index 0, expected BLOB"));
  }
  auto view = s.column_blob_view(0);
  auto parsed = detail::parse_json_text(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
  if (!parsed) return std::unexpected(DuskwellError::Serialization(parsed.error()));
  return std::optional<nlohmann::json>(std::move(*parsed));
}

Result<void> StructuredStore::remove(const types::AgentId& agent_id, const std::string& key) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached("DELETE FROM kv_store WHERE agent_id = ?1 AND key = ?2");
  if (!st) return std::unexpected(sql_error(st.error()));
  base::SqlResult<void> r = (*st)->bind_text(1, agent_id.to_string());
  if (r) r = (*st)->bind_text(2, key);
  if (r) r = (*st)->run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

Result<std::vector<std::pair<std::string, nlohmann::json>>> StructuredStore::list_kv(const types::AgentId& agent_id) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached("SELECT key, value FROM kv_store WHERE agent_id = ?1 ORDER BY key");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  if (auto b = s.bind_text(1, agent_id.to_string()); !b) return std::unexpected(sql_error(b.error()));
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto key = s.column_text_strict(0);
    if (!key) return std::unexpected(sql_error(key.error()));
    if (s.column_type(1) != base::SqlType::Blob) {
      return std::unexpected(DuskwellError::Memory("Invalid column type at index 1, expected BLOB"));
    }
    auto view = s.column_blob_view(1);
    std::string_view text(reinterpret_cast<const char*>(view.data()), view.size());
    nlohmann::json value;
    if (auto parsed = detail::parse_json_text(text)) {
      value = std::move(*parsed);
    } else if (base::utf8::is_valid(text)) {
      value = std::string(text);
    }
    out.emplace_back(std::move(*key), std::move(value));
  }
  return out;
}

Result<void> StructuredStore::remove_agent(const types::AgentId& agent_id) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached("DELETE FROM agents WHERE id = ?1");
  if (!st) return std::unexpected(sql_error(st.error()));
  base::SqlResult<void> r = (*st)->bind_text(1, agent_id.to_string());
  if (r) r = (*st)->run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

}  // namespace kestovan::memory
