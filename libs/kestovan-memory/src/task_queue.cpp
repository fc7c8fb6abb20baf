#include "kestovan/memory/task_queue.hpp"

#include "common.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::memory {

using detail::pool_error;
using detail::Result;
using detail::sql_error;
using types::DuskwellError;

namespace {

constexpr const char* kTraceQuery =
    "SELECT id, title, description, assigned_to, created_by, created_at, payload\n"
    "FROM task_queue\n"
    "WHERE status = 'pending'\n"
    "AND (assigned_to = ?1 OR assigned_to = '')\n"
    // A payload that is not JSON matches no trace rather than failing the whole query; the
    // CASE keeps json_extract from ever seeing it, whatever order SQLite tests the terms in.
    "AND CASE WHEN json_valid(CAST(payload AS TEXT))\n"
    "  THEN json_extract(CAST(payload AS TEXT), '$.orchestration.trace_id') END = ?2\n"
    "ORDER BY priority DESC, created_at ASC\n"
    "LIMIT 1";

constexpr const char* kDefaultQuery =
    "SELECT id, title, description, assigned_to, created_by, created_at, payload\n"
    "FROM task_queue\n"
    "WHERE status = 'pending' AND (assigned_to = ?1 OR assigned_to = '')\n"
    "ORDER BY priority DESC, created_at ASC\n"
    "LIMIT 1";

constexpr const char* kUnassignedFirstQuery =
    "SELECT id, title, description, assigned_to, created_by, created_at, payload\n"
    "FROM task_queue\n"
    "WHERE status = 'pending' AND (assigned_to = ?1 OR assigned_to = '')\n"
    "ORDER BY CASE WHEN assigned_to = '' THEN 0 ELSE 1 END, priority DESC, created_at ASC\n"
    "LIMIT 1";

// Runs a choosing query and, when it yields a row, finishes the claim on the same connection.
Result<std::optional<nlohmann::json>> claim_with(base::SqliteConnection& conn, const char* sql,
                                                 const std::string& agent_id, const std::string* trace_id) {
  std::string id, title, description, assigned_to, created_by, created_at;
  std::vector<std::uint8_t> payload;
  {
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto r = (*st)->bind_text(1, agent_id); !r) return std::unexpected(sql_error(r.error()));
    if (trace_id) {
      if (auto r = (*st)->bind_text(2, *trace_id); !r) return std::unexpected(sql_error(r.error()));
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::optional<nlohmann::json>{};
    auto& s = **st;
    auto text = [&](int col, std::string& out) -> Result<void> {
      auto v = s.column_text_strict(col);
      if (!v) return std::unexpected(sql_error(v.error()));
      out = std::move(*v);
      return {};
    };
    std::string* cols[] = {&id, &title, &description, &assigned_to, &created_by, &created_at};
    for (int col = 0; col < 6; ++col) {
      if (auto r = text(col, *cols[col]); !r) return std::unexpected(r.error());
    }
    auto blob = s.column_blob_strict(6);
    if (!blob) return std::unexpected(sql_error(blob.error()));
    payload = std::move(*blob);
  }
  auto obj = finish_claim(conn, agent_id, id, title, description, assigned_to, created_by, created_at, payload);
  if (!obj) return std::unexpected(obj.error());
  return std::optional<nlohmann::json>(std::move(*obj));
}

}  // namespace

Result<std::string> task_post_blocking(const SqlitePoolPtr& pool, const std::string& title,
                                       const std::string& description, const std::optional<std::string>& assigned_to,
                                       const std::optional<std::string>& created_by,
                                       const std::optional<nlohmann::json>& payload, std::int64_t priority) {
  const std::string payload_text = payload ? base::compact_json(*payload) : "{}";
  const std::string assignee = assigned_to.value_or("");
  const std::string creator = created_by.value_or("");
  const std::string id = base::Uuid::v4().to_string();
  const std::string now = detail::now_text();

  auto conn = pool->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached(
      "INSERT INTO task_queue (id, agent_id, task_type, payload, status, priority, created_at, "
      "title, description, assigned_to, created_by) "
      "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload_text.data());
  base::SqlResult<void> r = s.bind_text(1, id);
  if (r) r = s.bind_text(2, creator);
  if (r) r = s.bind_text(3, title);
  if (r) r = s.bind_blob(4, std::span<const std::uint8_t>(bytes, payload_text.size()));
  if (r) r = s.bind_int64(5, priority);
  if (r) r = s.bind_text(6, now);
  if (r) r = s.bind_text(7, title);
  if (r) r = s.bind_text(8, description);
  if (r) r = s.bind_text(9, assignee);
  if (r) r = s.bind_text(10, creator);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return id;
}

Result<nlohmann::json> finish_claim(base::SqliteConnection& conn, const std::string& agent_id, const std::string& id,
                                    const std::string& title, const std::string& description,
                                    const std::string& assigned_to, const std::string& created_by,
                                    const std::string& created_at, std::span<const std::uint8_t> payload) {
  {
    auto st = conn.cached("UPDATE task_queue SET status = 'in_progress', assigned_to = ?2 WHERE id = ?1");
    if (!st) return std::unexpected(sql_error(st.error()));
    base::SqlResult<void> r = (*st)->bind_text(1, id);
    if (r) r = (*st)->bind_text(2, agent_id);
    if (r) r = (*st)->run();
    if (!r) return std::unexpected(sql_error(r.error()));
  }
  nlohmann::json payload_value = nlohmann::json::object();
  if (auto p =
          detail::parse_json_text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()))) {
    payload_value = std::move(*p);
  }
  nlohmann::json obj = nlohmann::json::object();
  obj["id"] = id;
  obj["title"] = title;
  obj["description"] = description;
  obj["status"] = "in_progress";
  obj["assigned_to"] = assigned_to.empty() ? agent_id : assigned_to;
  obj["created_by"] = created_by;
  obj["created_at"] = created_at;
  obj["payload"] = std::move(payload_value);
  return obj;
}

Result<std::optional<nlohmann::json>> task_claim_blocking(const SqlitePoolPtr& pool, const std::string& agent_id,
                                                          const std::optional<std::string>& trace_id,
                                                          TaskClaimStrategy strategy) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  if (strategy == TaskClaimStrategy::StickyOnly && !trace_id) return std::optional<nlohmann::json>{};

  // Choosing and marking run in one write transaction, so two claimers can never both see
  // the same pending row.
  auto tx = base::SqliteTransaction::begin_immediate(**conn);
  if (!tx) return std::unexpected(sql_error(tx.error()));

  Result<std::optional<nlohmann::json>> claimed = std::optional<nlohmann::json>{};
  if (trace_id) {
    claimed = claim_with(**conn, kTraceQuery, agent_id, &*trace_id);
    if (!claimed) return claimed;
  }
  if (!*claimed && strategy != TaskClaimStrategy::StickyOnly) {
    claimed =
        claim_with(**conn, strategy == TaskClaimStrategy::PreferUnassigned ? kUnassignedFirstQuery : kDefaultQuery,
                   agent_id, nullptr);
    if (!claimed) return claimed;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(sql_error(r.error()));
  return claimed;
}

Result<void> task_complete_blocking(const SqlitePoolPtr& pool, const std::string& task_id, const std::string& result) {
  const std::string now = detail::now_text();
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached("UPDATE task_queue SET status = 'completed', result = ?2, completed_at = ?3 WHERE id = ?1");
  if (!st) return std::unexpected(sql_error(st.error()));
  base::SqlResult<void> r = (*st)->bind_text(1, task_id);
  if (r) r = (*st)->bind_text(2, result);
  if (r) r = (*st)->bind_text(3, now);
  if (r) r = (*st)->run();
  if (!r) return std::unexpected(sql_error(r.error()));
  if ((*conn)->changes() == 0) {
    return std::unexpected(DuskwellError::Internal("Task not found: " + task_id));
  }
  return {};
}

Result<std::vector<nlohmann::json>> task_list_blocking(const SqlitePoolPtr& pool,
                                                       const std::optional<std::string>& status) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto st = (*conn)->cached(status ? "SELECT id, title, description, status, assigned_to, created_by, created_at, "
                                     "completed_at, result FROM task_queue WHERE status = ?1 ORDER BY created_at DESC"
                                   : "SELECT id, title, description, status, assigned_to, created_by, created_at, "
                                     "completed_at, result FROM task_queue ORDER BY created_at DESC");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  if (status) {
    if (auto r = s.bind_text(1, *status); !r) return std::unexpected(sql_error(r.error()));
  }
  std::vector<nlohmann::json> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto id = s.column_text_strict(0);
    if (!id) return std::unexpected(sql_error(id.error()));
    auto st_text = s.column_text_strict(3);
    if (!st_text) return std::unexpected(sql_error(st_text.error()));
    auto text_or_empty = [&](int col) {
      auto v = s.column_text_strict(col);
      return v ? std::move(*v) : std::string();
    };
    auto text_or_null = [&](int col) -> nlohmann::json {
      auto v = s.column_text_strict(col);
      return v ? nlohmann::json(std::move(*v)) : nlohmann::json(nullptr);
    };
    nlohmann::json obj = nlohmann::json::object();
    obj["id"] = std::move(*id);
    obj["title"] = text_or_empty(1);
    obj["description"] = text_or_empty(2);
    obj["status"] = std::move(*st_text);
    obj["assigned_to"] = text_or_empty(4);
    obj["created_by"] = text_or_empty(5);
    obj["created_at"] = text_or_empty(6);
    obj["completed_at"] = text_or_null(7);
    obj["result"] = text_or_null(8);
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace kestovan::memory
