#include <set>

#include "common.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/memory/structured.hpp"

namespace kestovan::memory {

using detail::pool_error;
using detail::Result;
using detail::sql_error;
using types::DuskwellError;

Result<void> StructuredStore::save_agent(const types::AgentEntry& entry) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  base::Bytes manifest = base::to_msgpack(entry.manifest);
  const std::string state = base::to_json(entry.state);
  const std::string now = detail::now_text();
  // The two columns came after the first schema; adding them fails harmlessly once present.
  (void)(*conn)->exec("ALTER TABLE agents ADD COLUMN session_id TEXT DEFAULT ''");
  (void)(*conn)->exec("ALTER TABLE agents ADD COLUMN identity TEXT DEFAULT '{}'");
  const std::string identity = base::to_json(entry.identity);
  auto st = (*conn)->cached(
      "INSERT INTO agents (id, name, manifest, state, created_at, updated_at, session_id, identity)\n"
      "    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
      "    ON CONFLICT(id) DO UPDATE SET name = ?2, manifest = ?3, state = ?4, updated_at = ?6, "
      "session_id = ?7, identity = ?8");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> r = s.bind_text(1, entry.id.to_string());
  if (r) r = s.bind_text(2, entry.name);
  if (r) r = s.bind_blob(3, manifest);
  if (r) r = s.bind_text(4, state);
  if (r) r = s.bind_text(5, detail::to_db_time(entry.created_at));
  if (r) r = s.bind_text(6, now);
  if (r) r = s.bind_text(7, entry.session_id.to_string());
  if (r) r = s.bind_text(8, identity);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

Result<std::vector<types::AgentEntry>> StructuredStore::load_all_agents() {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  auto log = base::logger("memory");
  std::optional<base::SqliteStatement> query;
  base::SqliteError last;
  for (const char* sql : {"SELECT id, name, manifest, state, created_at, updated_at, session_id, identity FROM agents",
                          "SELECT id, name, manifest, state, created_at, updated_at, session_id FROM agents",
                          "SELECT id, name, manifest, state, created_at, updated_at FROM agents"}) {
    auto st = (*conn)->prepare(sql);
    if (st) {
      query.emplace(std::move(*st));
      break;
    }
    last = st.error();
  }
  if (!query) return std::unexpected(sql_error(last));
  auto& s = *query;
  const int columns = s.column_count();

  struct Repair {
    std::string id;
    base::Bytes bytes;
    std::string name;
  };
  std::vector<Repair> repairs;
  std::set<std::string> seen_names;
  std::vector<types::AgentEntry> out;
  for (;;) {
    auto row = s.step();
    if (!row) {
      log->warn("Skipping agent row with read error: {}", row.error().message);
      break;
    }
    if (!*row) break;
    auto id_text = s.column_text_strict(0);
    auto name = s.column_text_strict(1);
    auto blob = s.column_blob_strict(2);
    auto state_text = s.column_text_strict(3);
    auto created_text = s.column_text_strict(4);
    const base::SqliteError* read_error = nullptr;
    for (const base::SqliteError* e :
         {id_text ? nullptr : &id_text.error(), name ? nullptr : &name.error(), blob ? nullptr : &blob.error(),
          state_text ? nullptr : &state_text.error(), created_text ? nullptr : &created_text.error()}) {
      if (e && !read_error) read_error = e;
    }
    if (read_error) {
      log->warn("Skipping agent row with read error: {}", read_error->message);
      continue;
    }
    if (!seen_names.insert(base::utf8::to_lower(*name)).second) {
      log->info("Skipping duplicate agent name agent={} id={}", *name, *id_text);
      continue;
    }
    auto id = types::AgentId::from_str(*id_text);
    if (!id) {
      log->warn("Skipping agent with bad UUID '{}': {} agent={}", *id_text, id.error(), *name);
      continue;
    }
    auto manifest = base::from_msgpack<types::AgentManifest>(*blob);
    if (!manifest) {
      log->warn("Skipping agent with incompatible manifest (schema may have changed): {} agent={} id={}",
                manifest.error().to_string(), *name, *id_text);
      continue;
    }
    base::Bytes reencoded = base::to_msgpack(*manifest);
    if (reencoded != *blob) {
      log->info("Auto-repaired agent manifest (schema upgraded) agent={} id={}", *name, *id_text);
      repairs.push_back({*id_text, reencoded, *name});
    }
    auto state = base::from_json<types::AgentState>(*state_text);
    if (!state) {
      log->warn("Skipping agent with bad state: {} agent={}", state.error().to_string(), *name);
      continue;
    }
    auto created = base::Timestamp::parse_rfc3339(*created_text).value_or(base::Timestamp::now());
    types::SessionId session = types::SessionId::generate();
    if (columns >= 7 && s.column_type(6) == base::SqlType::Text) {
      if (auto sid = types::SessionId::from_str(s.column_text_view(6))) session = *sid;
    }
    types::AgentIdentity identity;
    if (columns >= 8 && s.column_type(7) == base::SqlType::Text) {
      if (auto ident = base::from_json<types::AgentIdentity>(s.column_text_view(7))) identity = *ident;
    }
    out.push_back(types::AgentEntry::restored(*id, std::move(*name), std::move(*manifest), *state, created, session,
                                              std::move(identity), base::Timestamp::now()));
  }
  for (const auto& repair : repairs) {
    auto st = (*conn)->cached("UPDATE agents SET manifest = ?1 WHERE id = ?2");
    base::SqlResult<void> r = st ? base::SqlResult<void>{} : std::unexpected(st.error());
    if (r) r = (*st)->bind_blob(1, repair.bytes);
    if (r) r = (*st)->bind_text(2, repair.id);
    if (r) r = (*st)->run();
    if (!r) log->warn("Failed to auto-repair agent blob: {} agent={}", r.error().message, repair.name);
  }
  return out;
}

}  // namespace kestovan::memory
