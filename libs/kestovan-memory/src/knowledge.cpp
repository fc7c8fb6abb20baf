#include "kestovan/memory/knowledge.hpp"

#include <fmt/format.h>

#include "common.hpp"
#include "kestovan/base/time.hpp"

namespace kestovan::memory {

using detail::parse_json_map;
using detail::pool_error;
using detail::Result;
using detail::sql_error;
using detail::time_or_now;
using types::DuskwellError;

namespace {

template <class T>
std::expected<std::string, std::string> type_text(const T& t) {
  return base::to_json(t);
}

template <class T>
std::optional<T> type_from_text(std::string_view text) {
  auto r = base::from_json<T>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

types::Entity parse_entity(std::string_view id, std::string_view entity_type, std::string_view name,
                           std::string_view properties, std::string_view created_at, std::string_view updated_at) {
  types::Entity e;
  e.id = std::string(id);
  e.name = std::string(name);
  e.entity_type = type_from_text<types::EntityType>(entity_type).value_or(types::EntityType::custom("unknown"));
  e.properties = parse_json_map(properties);
  e.created_at = time_or_now(created_at);
  e.updated_at = time_or_now(updated_at);
  return e;
}

Result<std::string> KnowledgeStore::add_entity(types::Entity entity) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  std::string id = entity.id.empty() ? base::Uuid::v4().to_string() : entity.id;
  auto type = type_text(entity.entity_type);
  if (!type) return std::unexpected(DuskwellError::Serialization(type.error()));
  const std::string props = detail::json_map_text(entity.properties);
  const std::string now = detail::now_text();
  auto st = (*conn)->cached(
      "INSERT INTO entities (id, entity_type, name, properties, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(id) DO UPDATE SET name = ?3, properties = ?4, "
      "updated_at = ?5");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> r = s.bind_text(1, id);
  if (r) r = s.bind_text(2, *type);
  if (r) r = s.bind_text(3, entity.name);
  if (r) r = s.bind_text(4, props);
  if (r) r = s.bind_text(5, now);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return id;
}

Result<std::string> KnowledgeStore::add_relation(types::Relation relation) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  const std::string id = base::Uuid::v4().to_string();
  auto type = type_text(relation.relation);
  if (!type) return std::unexpected(DuskwellError::Serialization(type.error()));
  const std::string props = detail::json_map_text(relation.properties);
  const std::string now = detail::now_text();
  auto st = (*conn)->cached(
      "INSERT INTO relations (id, source_entity, relation_type, target_entity, properties, "
      "confidence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> r = s.bind_text(1, id);
  if (r) r = s.bind_text(2, relation.source);
  if (r) r = s.bind_text(3, *type);
  if (r) r = s.bind_text(4, relation.target);
  if (r) r = s.bind_text(5, props);
  if (r) r = s.bind_double(6, static_cast<double>(relation.confidence));
  if (r) r = s.bind_text(7, now);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return id;
}

Result<std::vector<types::GraphMatch>> KnowledgeStore::query_graph(types::GraphPattern pattern) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  std::string sql =
      "SELECT s.id, s.entity_type, s.name, s.properties, s.created_at, s.updated_at, r.id, "
      "r.source_entity, r.relation_type, r.target_entity, r.properties, r.confidence, "
      "r.created_at, t.id, t.entity_type, t.name, t.properties, t.created_at, t.updated_at "
      "FROM relations r JOIN entities s ON r.source_entity = s.id JOIN entities t ON "
      "r.target_entity = t.id WHERE 1=1";
  int n = 1;
  std::vector<std::string> params;
  if (pattern.source) {
    sql += fmt::format(" AND (s.id = ?{} OR s.name = ?{})", n, n + 1);
    params.push_back(*pattern.source);
    params.push_back(*pattern.source);
    n += 2;
  }
  if (pattern.relation) {
    auto type = type_text(*pattern.relation);
    if (!type) return std::unexpected(DuskwellError::Serialization(type.error()));
    sql += fmt::format(" AND r.relation_type = ?{}", n);
    params.push_back(*type);
    n += 1;
  }
  if (pattern.target) {
    sql += fmt::format(" AND (t.id = ?{} OR t.name = ?{})", n, n + 1);
    params.push_back(*pattern.target);
    params.push_back(*pattern.target);
    n += 2;
  }
  sql += fmt::format(" LIMIT {}", kGraphQueryLimit);

  auto st = (*conn)->prepare(sql);  // the text depends on the pattern
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = *st;
  if (static_cast<std::size_t>(s.parameter_count()) != params.size()) {
    return std::unexpected(DuskwellError::Memory("wrong number of parameters"));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = s.bind_text(static_cast<int>(i + 1), params[i]); !b) {
      return std::unexpected(sql_error(b.error()));
    }
  }
  std::vector<types::GraphMatch> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    std::string cells[19];
    for (int c = 0; c < 19; ++c) {
      if (c == 11) continue;
      auto v = s.column_text_strict(c);
      if (!v) return std::unexpected(sql_error(v.error()));
      cells[c] = std::move(*v);
    }
    auto confidence = s.column_double_strict(11);
    if (!confidence) return std::unexpected(sql_error(confidence.error()));
    types::GraphMatch m;
    m.source = parse_entity(cells[0], cells[1], cells[2], cells[3], cells[4], cells[5]);
    m.relation.source = cells[7];
    m.relation.relation = type_from_text<types::RelationType>(cells[8]).value_or(
        types::RelationType(types::RelationType::Kind::RelatedTo));
    m.relation.target = cells[9];
    m.relation.properties = parse_json_map(cells[10]);
    m.relation.confidence = static_cast<float>(*confidence);
    m.relation.created_at = time_or_now(cells[12]);
    m.target = parse_entity(cells[13], cells[14], cells[15], cells[16], cells[17], cells[18]);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kestovan::memory
