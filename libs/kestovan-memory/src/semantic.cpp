#include "kestovan/memory/semantic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/memory/http_client.hpp"

namespace kestovan::memory {

using detail::pool_error;
using detail::Result;
using detail::sql_error;
using types::DuskwellError;
using types::MemoryFragment;
using types::MemorySource;

namespace {

std::string source_json(MemorySource s) { return "\"" + std::string(base::enum_to_string(s)) + "\""; }

MemorySource source_from_json(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    if (auto s = base::enum_from_string<MemorySource>(text.substr(1, text.size() - 2))) return *s;
  }
  return MemorySource::System;
}

// The remote service's source label: the display name lower-cased, no separators, which is
// the stored name without its underscores.
std::string remote_source_label(MemorySource s) {
  std::string label(base::enum_to_string(s));
  std::erase(label, '_');
  return label;
}

}  // namespace

std::vector<std::uint8_t> embedding_to_bytes(std::span<const float> embedding) {
  std::vector<std::uint8_t> out;
  out.reserve(embedding.size() * 4);
  for (float f : embedding) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

std::vector<float> embedding_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                         static_cast<std::uint32_t>(bytes[i + 2]) << 16 |
                         static_cast<std::uint32_t>(bytes[i + 3]) << 24;
    float f;
    std::memcpy(&f, &bits, 4);
    out.push_back(f);
  }
  return out;
}

float cosine_similarity(std::span<const float> q, const std::optional<std::vector<float>>& e) {
  if (!e) return -1.0f;
  if (q.empty() || q.size() != e->size()) return 0.0f;
  float dot = 0.0f, nq = 0.0f, ne = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    // Each product is rounded to float before it is added (no fused multiply-add).
    volatile float pd = q[i] * (*e)[i];
    volatile float pq = q[i] * q[i];
    volatile float pe = (*e)[i] * (*e)[i];
    dot += pd;
    nq += pq;
    ne += pe;
  }
  const float denom = std::sqrt(nq) * std::sqrt(ne);
  if (denom < std::numeric_limits<float>::epsilon()) return 0.0f;
  return dot / denom;
}

Result<types::MemoryId> SemanticStore::remember_with_embedding(const types::AgentId& agent_id,
                                                               const std::string& content, MemorySource source,
                                                               const std::string& scope, const types::JsonMap& metadata,
                                                               std::optional<std::span<const float>> embedding) const {
  if (!remote_) return remember_sqlite(agent_id, content, source, scope, metadata, embedding);

  std::uint8_t importance = 5;
  if (auto it = metadata.find("importance"); it != metadata.end() && it->second.is_number_integer()) {
    if (it->second.is_number_unsigned()) {
      importance = static_cast<std::uint8_t>(std::min<std::uint64_t>(it->second.get<std::uint64_t>(), 10));
    } else if (it->second.get<std::int64_t>() >= 0) {
      importance = static_cast<std::uint8_t>(std::min<std::int64_t>(it->second.get<std::int64_t>(), 10));
    }
  }
  std::optional<std::vector<std::string>> tags;
  if (auto it = metadata.find("tags"); it != metadata.end() && it->second.is_array()) {
    std::vector<std::string> t;
    bool all_strings = true;
    for (const auto& v : it->second) {
      if (!v.is_string()) {
        all_strings = false;
        break;
      }
      t.push_back(v.get<std::string>());
    }
    if (all_strings) tags = std::move(t);
  }
  auto stored = remote_->store(content, scope, agent_id.to_string(), remote_source_label(source), importance, tags);
  auto log = base::logger("memory");
  if (stored) {
    log->debug("Stored memory via HTTP backend id={}", base::compact_json(stored->id));
    return types::MemoryId::generate();
  }
  log->warn("HTTP memory store failed, falling back to SQLite error={}", stored.error().to_string());
  return remember_sqlite(agent_id, content, source, scope, metadata, std::nullopt);
}

Result<types::MemoryId> SemanticStore::remember_sqlite(const types::AgentId& agent_id, const std::string& content,
                                                       MemorySource source, const std::string& scope,
                                                       const types::JsonMap& metadata,
                                                       std::optional<std::span<const float>> embedding) const {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  const auto id = types::MemoryId::generate();
  const std::string now = detail::now_text();
  const std::string meta_text = detail::json_map_text(metadata);
  auto st = (*conn)->cached(
      "INSERT INTO memories (id, agent_id, content, source, scope, confidence, metadata, "
      "created_at, accessed_at, access_count, deleted, embedding) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 1.0, ?6, ?7, ?7, 0, 0, ?8)");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  base::SqlResult<void> r = s.bind_text(1, id.to_string());
  if (r) r = s.bind_text(2, agent_id.to_string());
  if (r) r = s.bind_text(3, content);
  if (r) r = s.bind_text(4, source_json(source));
  if (r) r = s.bind_text(5, scope);
  if (r) r = s.bind_text(6, meta_text);
  if (r) r = s.bind_text(7, now);
  if (r) r = embedding ? s.bind_blob(8, embedding_to_bytes(*embedding)) : s.bind_null(8);
  if (r) r = s.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return id;
}

Result<std::vector<MemoryFragment>> SemanticStore::recall_with_embedding(
    const std::string& query, std::uint64_t limit, const std::optional<types::MemoryFilter>& filter,
    std::optional<std::span<const float>> query_embedding) const {
  auto hits = recall_untouched(query, limit, filter, query_embedding);
  if (!hits) return std::unexpected(std::move(hits.error()));
  if (hits->local && !hits->fragments.empty()) {
    std::vector<types::MemoryId> ids;
    ids.reserve(hits->fragments.size());
    for (const auto& f : hits->fragments) ids.push_back(f.id);
    (void)touch_recalled(ids);  // the hits stand whether or not their counts moved
  }
  return std::move(hits->fragments);
}

Result<void> SemanticStore::touch_recalled(std::span<const types::MemoryId> ids) const {
  if (ids.empty()) return {};
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  // One commit for all the hits; without the lock the updates still go one by one.
  auto tx = base::SqliteTransaction::begin_immediate(**conn);
  auto st = (*conn)->cached("UPDATE memories SET access_count = access_count + 1, accessed_at = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(sql_error(st.error()));
  auto& s = **st;
  for (const auto& id : ids) {
    base::SqlResult<void> r = s.bind_text(1, detail::now_text());
    if (r) r = s.bind_text(2, id.to_string());
    if (r) r = s.run();
    s.reset();
    if (!r) return std::unexpected(sql_error(r.error()));
  }
  if (tx)
    if (auto done = tx->commit(); !done) return std::unexpected(sql_error(done.error()));
  return {};
}

Result<SemanticStore::Hits> SemanticStore::recall_untouched(
    const std::string& query, std::uint64_t limit, const std::optional<types::MemoryFilter>& filter,
    std::optional<std::span<const float>> query_embedding) const {
  if (remote_) {
    auto log = base::logger("memory");
    std::optional<std::string> category;
    if (filter && filter->scope) category = filter->scope;
    auto found = remote_->search(query, limit, category);
    if (found) {
      std::vector<MemoryFragment> out;
      for (const auto& hit : *found) {
        MemoryFragment f;
        f.id = types::MemoryId::generate();
        f.agent_id = filter && filter->agent_id ? *filter->agent_id : types::AgentId::generate();
        f.content = hit.content;
        f.source = MemorySource::System;
        f.confidence = static_cast<float>(hit.score);
        f.created_at = base::Timestamp::now();
        // Outside the years the timestamp holds, or not a number at all: the current time.
        if (hit.created_at && std::isfinite(*hit.created_at) && std::fabs(*hit.created_at) < 1.0e18) {
          if (auto t = base::Timestamp::try_from_unix_millis(static_cast<std::int64_t>(*hit.created_at)))
            f.created_at = *t;
        }
        f.accessed_at = base::Timestamp::now();
        f.access_count = 0;
        f.scope = hit.category.value_or("general");
        out.push_back(std::move(f));
      }
      log->debug("Recalled memories via HTTP backend count={}", out.size());
      return Hits{std::move(out), false};
    }
    log->warn("HTTP memory search failed, falling back to SQLite error={}",
              "HTTP search failed: " + found.error().to_string());
  }

  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(pool_error(conn.error()));
  const std::uint64_t candidates = query_embedding ? std::max<std::uint64_t>(100, limit * 10) : limit;

  std::string sql =
      "SELECT id, agent_id, content, source, scope, confidence, metadata, created_at, "
      "accessed_at, access_count, embedding FROM memories WHERE deleted = 0";
  int n = 1;
  struct Param {
    bool is_double = false;
    std::string text;
    double number = 0;
  };
  std::vector<Param> params;
  if (!query_embedding && !query.empty()) {
    // A bare parameter as the pattern makes SQLite prepare the statement again on every new
    // value (for a LIKE optimisation that a leading '%' never allows); the same text joined
    // with '' does not.
    sql += fmt::format(" AND content LIKE (?{} || '')", n++);
    params.push_back({false, "%" + query + "%", 0});
  }
  if (filter && filter->agent_id) {
    sql += fmt::format(" AND agent_id = ?{}", n++);
    params.push_back({false, filter->agent_id->to_string(), 0});
  }
  if (filter && filter->scope) {
    sql += fmt::format(" AND scope = ?{}", n++);
    params.push_back({false, *filter->scope, 0});
  }
  if (filter && filter->min_confidence) {
    sql += fmt::format(" AND confidence >= ?{}", n++);
    params.push_back({true, {}, static_cast<double>(*filter->min_confidence)});
  }
  if (filter && filter->source) {
    sql += fmt::format(" AND source = ?{}", n++);
    params.push_back({false, source_json(*filter->source), 0});
  }
  sql += fmt::format(" ORDER BY accessed_at DESC, access_count DESC LIMIT {}", candidates);

  std::vector<MemoryFragment> out;
  {
    auto st = (*conn)->cached(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    auto& s = **st;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int idx = static_cast<int>(i + 1);
      auto b = params[i].is_double ? s.bind_double(idx, params[i].number) : s.bind_text(idx, params[i].text);
      if (!b) return std::unexpected(sql_error(b.error()));
    }
    for (;;) {
      auto row = s.step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      auto id_text = s.column_text_strict(0);
      auto agent_text = s.column_text_strict(1);
      auto content = s.column_text_strict(2);
      auto source = s.column_text_strict(3);
      auto scope = s.column_text_strict(4);
      auto confidence = s.column_double_strict(5);
      auto metadata = s.column_text_strict(6);
      auto created = s.column_text_strict(7);
      auto accessed = s.column_text_strict(8);
      auto count = s.column_int64_strict(9);
      for (const base::SqliteError* e :
           {id_text ? nullptr : &id_text.error(), agent_text ? nullptr : &agent_text.error(),
            content ? nullptr : &content.error(), source ? nullptr : &source.error(), scope ? nullptr : &scope.error(),
            confidence ? nullptr : &confidence.error(), metadata ? nullptr : &metadata.error(),
            created ? nullptr : &created.error(), accessed ? nullptr : &accessed.error(),
            count ? nullptr : &count.error()}) {
        if (e) return std::unexpected(sql_error(*e));
      }
      auto id = types::MemoryId::from_str(*id_text);
      if (!id) return std::unexpected(DuskwellError::Memory(id.error()));
      auto agent = types::AgentId::from_str(*agent_text);
      if (!agent) return std::unexpected(DuskwellError::Memory(agent.error()));
      MemoryFragment f;
      f.id = *id;
      f.agent_id = *agent;
      f.content = std::move(*content);
      f.source = source_from_json(*source);
      f.scope = std::move(*scope);
      f.confidence = static_cast<float>(*confidence);
      f.metadata = detail::parse_json_map(*metadata);
      f.created_at = detail::time_or_now(*created);
      f.accessed_at = detail::time_or_now(*accessed);
      f.access_count = static_cast<std::uint64_t>(*count);
      switch (s.column_type(10)) {
        case base::SqlType::Null:
          break;
        case base::SqlType::Blob:
        case base::SqlType::Text:
          f.embedding = embedding_from_bytes(s.column_blob_view(10));
          break;
        default:
          return std::unexpected(DuskwellError::Memory("Invalid column type at index 10, expected BLOB"));
      }
      out.push_back(std::move(f));
    }
  }

  if (query_embedding) {
    if (out.size() >= 2) {
      std::vector<std::pair<float, std::size_t>> scored;
      scored.reserve(out.size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        scored.emplace_back(cosine_similarity(*query_embedding, out[i].embedding), i);
      }
      std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      std::vector<MemoryFragment> sorted;
      sorted.reserve(out.size());
      for (const auto& [score, i] : scored) sorted.push_back(std::move(out[i]));
      out = std::move(sorted);
    }
    if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
    base::logger("memory")->debug("Vector recall: {} results from {} candidates", out.size(), candidates);
  }
  return Hits{std::move(out), true};
}

SemanticStore create_semantic_store(std::shared_ptr<base::SqlitePool> pool, const types::MemoryConfig& config) {
  if (config.backend != "http") return SemanticStore(std::move(pool));
  auto log = base::logger("memory");
  if (!config.http_url || !config.http_token_env) {
    log->warn("backend=http but http_url/http_token_env not set, falling back to SQLite");
    return SemanticStore(std::move(pool));
  }
  auto client = MemoryApiClient::create(*config.http_url, *config.http_token_env);
  if (!client) {
    log->warn("Failed to create HTTP memory client, falling back to SQLite error={}", client.error().to_string());
    return SemanticStore(std::move(pool));
  }
  if (auto h = client->health_check()) {
    log->info("HTTP memory backend connected url={}", *config.http_url);
  } else {
    log->warn("HTTP memory backend health check failed, will retry on use url={} error={}", *config.http_url,
              h.error().to_string());
  }
  return SemanticStore(std::move(pool), std::make_shared<const MemoryApiClient>(std::move(*client)));
}

}  // namespace kestovan::memory
