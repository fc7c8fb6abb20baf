// Graph-memory prompt receipts: one row per receipt, a per-agent count of the turns each
// node was injected in, and the JSON views the dashboard reads.

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/base/record.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/json_value_depth.hpp"
#include "kestovan/memory/usage/usage_store.hpp"
#include "usage_sql.hpp"

namespace kestovan::memory {

using usage_sql::Binder;
using usage_sql::Cells;
using usage_sql::connect;
using usage_sql::each_row;
using usage_sql::fail;

namespace usage {

std::optional<nlohmann::json> try_parse_json_column_bounded(std::string_view text) {
  if (json_value_depth::raw_json_bracket_nesting_depth(text) > json_value_depth::kMaxJsonDepth) return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace usage

namespace {

std::uint32_t graph_days(std::optional<std::uint32_t> days) { return std::max<std::uint32_t>(days.value_or(7), 1); }

std::string graph_window(std::uint32_t days) {
  return " WHERE timestamp >= " + usage_sql::window_start(1, usage_sql::days_modifier(days));
}

nlohmann::json finite_number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// `a - b` of two members that are non-negative integers; null otherwise.
nlohmann::json member_difference(const nlohmann::json& receipt, const char* a, const char* b) {
  auto count = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = receipt.find(key);
    if (it == receipt.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    return std::nullopt;
  };
  auto x = count(a);
  auto y = count(b);
  if (!x || !y) return nullptr;
  return *x - *y;
}

}  // namespace

UsageStore::Result<void> UsageStore::record_graph_memory_accounting(
    const types::AgentId& agent, std::string_view model, const types::GraphMemoryPromptReceipt& receipt,
    const std::optional<GraphMemoryAccountingMetered>& metered) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  const std::string receipt_json = base::to_json(receipt);
  if (receipt_json.empty())  // a record's text is never empty: only a failed write gives none
    return std::unexpected(types::DuskwellError::Internal("graph memory receipt could not be written as JSON"));
  const std::string id = base::Uuid::v4().to_string();
  const std::string stamp = now_text();
  const std::string agent_text = agent.to_string();
  const GraphMemoryAccountingMetered link = metered.value_or(GraphMemoryAccountingMetered{});

  auto tx = usage_sql::Transaction::begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(fail(tx.error()));
  auto st = (*conn)->cached(
      "INSERT INTO graph_memory_prompt_accounting (id, agent_id, timestamp, model, tokens_with_o200k, "
      "tokens_without_o200k, receipt_json, usage_event_id, metered_input_tokens, metered_output_tokens, "
      "metered_cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULLIF(?8, ''), ?9, ?10, ?11)");
  if (!st) return std::unexpected(fail(st.error()));
  Binder b{**st};
  b.text(id)
      .text(agent_text)
      .text(stamp)
      .text(model)
      .u64(receipt.tokens_with_memory_o200k)
      .u64(receipt.tokens_without_memory_o200k)
      .text(receipt_json)
      .text(link.usage_event_id)
      .u64(link.metered_input_tokens)
      .u64(link.metered_output_tokens)
      .real(link.metered_cost_usd);
  if (!b.result) return std::unexpected(fail(b.result.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(fail(r.error()));
  if (receipt.utilization) {
    auto up = (*conn)->cached(
        "INSERT INTO graph_memory_node_turn_counts (agent_id, node_id, turn_appearances, last_seen) "
        "VALUES (?1, ?2, 1, ?3) ON CONFLICT(agent_id, node_id) DO UPDATE SET "
        "turn_appearances = turn_appearances + 1, last_seen = excluded.last_seen");
    if (!up) return std::unexpected(fail(up.error()));
    // Each injected node gains one appearance per receipt, whatever count the map holds.
    for (const auto& [node, count] : receipt.utilization->injected_node_turn_counts) {
      (void)count;
      (*up)->reset();
      Binder u{**up};
      u.text(agent_text).text(node).text(stamp);
      if (!u.result) return std::unexpected(fail(u.result.error()));
      if (auto r = (*up)->run(); !r) return std::unexpected(fail(r.error()));
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(fail(r.error()));
  return {};
}

UsageStore::Result<std::vector<GraphMemoryNodeTurnCount>> UsageStore::bootstrap_graph_memory_cross_turn_counts() const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::vector<GraphMemoryNodeTurnCount> out;
  auto r = each_row(**conn, "SELECT agent_id, node_id, turn_appearances FROM graph_memory_node_turn_counts",
                    usage_sql::bind_nothing(), [&](Cells& c) {
                      GraphMemoryNodeTurnCount row{c.text(0), c.text(1), 0};
                      row.turn_appearances = static_cast<std::uint32_t>(
                          std::clamp<std::int64_t>(c.i64(2), 0, std::numeric_limits<std::uint32_t>::max()));
                      out.push_back(std::move(row));
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<nlohmann::json> UsageStore::query_graph_memory_prompt_accounting_hourly(
    std::optional<std::uint32_t> days) const {
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare(
      "SELECT strftime('%Y-%m-%d %H:00:00', timestamp) AS hour, COUNT(*) AS turns, "
      "COALESCE(SUM(tokens_with_o200k),0) AS with_tok, COALESCE(SUM(tokens_without_o200k),0) AS without_tok "
      "FROM graph_memory_prompt_accounting" +
      graph_window(graph_days(days)) + " GROUP BY hour ORDER BY hour ASC");
  if (!st) return std::unexpected(fail(st.error()));
  if (auto b = st->bind_double(1, now_seconds()); !b) return std::unexpected(fail(b.error()));
  nlohmann::json out = nlohmann::json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(fail(row.error()));
    if (!*row) break;
    // A bucket whose cells do not read is left out rather than failing the chart.
    Cells c{*st};
    std::string hour = c.text(0);
    const std::int64_t turns = c.i64(1), with = c.i64(2), without = c.i64(3);
    if (!c.result) continue;
    out.push_back({{"hour", std::move(hour)},
                   {"turns", turns},
                   {"tokens_with_memory_o200k", with},
                   {"tokens_without_memory_o200k", without},
                   {"tokens_added_by_memory_o200k_est", with - without}});
  }
  return out;
}

UsageStore::Result<nlohmann::json> UsageStore::query_graph_memory_prompt_accounting_recent(
    std::uint64_t limit, const std::optional<types::AgentId>& agent) const {
  limit = std::clamp<std::uint64_t>(limit, 1, 500);
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  std::string sql =
      "SELECT id, agent_id, timestamp, model, tokens_with_o200k, tokens_without_o200k, usage_event_id, "
      "metered_input_tokens, metered_output_tokens, metered_cost_usd, receipt_json FROM "
      "graph_memory_prompt_accounting";
  sql += agent ? " WHERE agent_id = ?1 ORDER BY datetime(timestamp) DESC, timestamp DESC LIMIT ?2"
               : " ORDER BY datetime(timestamp) DESC, timestamp DESC LIMIT ?1";
  nlohmann::json out = nlohmann::json::array();
  auto r = each_row(
      **conn, sql,
      [&](base::SqliteStatement& st) {
        Binder b{st};
        if (agent) b.text(agent->to_string());
        b.u64(limit);
        return b.result;
      },
      [&](Cells& c) {
        nlohmann::json row = nlohmann::json::object();
        row["id"] = c.text(0);
        row["agent_id"] = c.text(1);
        row["timestamp"] = c.text(2);
        row["model"] = c.text(3);
        const std::int64_t with = c.i64(4), without = c.i64(5);
        row["tokens_with_memory_o200k"] = with;
        row["tokens_without_memory_o200k"] = without;
        row["tokens_added_by_memory_o200k_est"] = with - without;
        auto usage_id = c.opt_text(6);
        row["usage_event_id"] = usage_id ? nlohmann::json(*usage_id) : nlohmann::json(nullptr);
        row["metered_input_tokens"] = c.i64(7);
        row["metered_output_tokens"] = c.i64(8);
        row["metered_cost_usd"] = finite_number(c.real(9));
        auto receipt = usage::try_parse_json_column_bounded(c.text(10));
        row["receipt"] = receipt ? std::move(*receipt) : nlohmann::json::object();
        out.push_back(std::move(row));
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

UsageStore::Result<nlohmann::json> UsageStore::query_graph_memory_prompt_accounting_summary(
    std::optional<std::uint32_t> days) const {
  const std::uint32_t n = graph_days(days);
  auto conn = connect(pool_);
  if (!conn) return std::unexpected(conn.error());
  const std::string where = graph_window(n);
  auto bind = usage_sql::bind_now(now_seconds());

  std::int64_t turns = 0, with = 0, without = 0;
  auto totals = each_row(**conn,
                         "SELECT COUNT(*), COALESCE(SUM(tokens_with_o200k),0), COALESCE(SUM(tokens_without_o200k),0) "
                         "FROM graph_memory_prompt_accounting" +
                             where,
                         bind, [&](Cells& c) {
                           turns = c.i64(0);
                           with = c.i64(1);
                           without = c.i64(2);
                         });
  if (!totals) return std::unexpected(totals.error());
  std::int64_t linked = 0, metered_in = 0, metered_out = 0;
  double metered_cost = 0.0;
  auto metered = each_row(**conn,
                          "SELECT COUNT(CASE WHEN usage_event_id IS NOT NULL THEN 1 END), "
                          "COALESCE(SUM(metered_input_tokens),0), COALESCE(SUM(metered_output_tokens),0), "
                          "COALESCE(SUM(metered_cost_usd),0.0) FROM graph_memory_prompt_accounting" +
                              where,
                          bind, [&](Cells& c) {
                            linked = c.i64(0);
                            metered_in = c.i64(1);
                            metered_out = c.i64(2);
                            metered_cost = c.real(3);
                          });
  if (!metered) return std::unexpected(metered.error());
  // The newest receipt; failing to read or parse it only leaves the latest figures out.
  std::optional<nlohmann::json> latest;
  (void)each_row(**conn,
                 "SELECT receipt_json FROM graph_memory_prompt_accounting" + where +
                     " ORDER BY datetime(timestamp) DESC, timestamp DESC LIMIT 1",
                 bind, [&](Cells& c) {
                   std::string text = c.text(0);
                   if (c.result) latest = usage::try_parse_json_column_bounded(text);
                 });
  if (latest && !latest->is_object()) latest.reset();

  nlohmann::json out = nlohmann::json::object();
  out["window"] = std::to_string(n) + "d";
  out["turns"] = turns;
  out["sum_tokens_with_memory_o200k"] = with;
  out["sum_tokens_without_memory_o200k"] = without;
  out["sum_tokens_added_by_memory_o200k_est"] = with - without;
  out["metered_linked_turns"] = linked;
  out["sum_metered_input_tokens"] = metered_in;
  out["sum_metered_output_tokens"] = metered_out;
  out["sum_metered_cost_usd"] = finite_number(metered_cost);
  const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& r = latest ? *latest : none;
  auto sections = r.find("per_section_tokens_o200k");
  out["latest_per_section_tokens_o200k"] =
      sections != r.end() && sections->is_object() ? *sections : nlohmann::json::object();
  auto text_member = [&](const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? *it : nlohmann::json(nullptr);
  };
  out["latest_assembler_version"] = text_member("assembler_version");
  out["latest_caps_hash"] = text_member("caps_hash");
  out["latest_tokens_added_by_memory_o200k_est"] =
      member_difference(r, "tokens_with_memory_o200k", "tokens_without_memory_o200k");
  out["latest_tokens_added_by_memory_cl100k_est"] =
      member_difference(r, "tokens_with_memory_cl100k", "tokens_without_memory_cl100k");
  out["latest_tokens_increment_over_graph_masked_zero_o200k_est"] =
      member_difference(r, "tokens_with_memory_o200k", "tokens_graph_masked_zero_o200k");
  return out;
}

}  // namespace kestovan::memory
