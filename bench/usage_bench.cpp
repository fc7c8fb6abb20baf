// The usage ledger beside the same statements on raw SQLite, over 100,000 usage rows of 50
// agents spread across 40 days: recording one call, and each of the six cost windows.
// Process CPU time is measured, so work on any thread counts.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestovan/base/uuid.hpp"
#include "kestovan/memory/substrate.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;

constexpr int kRows = 100'000;
constexpr int kAgents = 50;
constexpr int kDays = 40;

struct Ledger {
  test::TempDir dir;
  std::shared_ptr<memory::MemorySubstrate> substrate;
  sqlite3* raw = nullptr;
  std::vector<types::AgentId> agents;
  base::Timestamp now = base::Timestamp::now();

  Ledger() {
    types::MemoryConfig config;
    config.max_connections = 2;
    substrate = *memory::MemorySubstrate::open(dir / "duskwell.db", config, 0.1f);
    sqlite3_open_v2((dir / "duskwell.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;", nullptr, nullptr, nullptr);
    for (int i = 0; i < kAgents; ++i) agents.push_back(types::AgentId::generate());
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, "
                       "cost_usd, tool_calls) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%S+00:00', ?3, "
                       "'unixepoch'), 'gpt-4o', 1000, 200, 0.01, 1)",
                       -1, &ins, nullptr);
    const double end = static_cast<double>(now.unix_nanos()) / 1e9;
    for (int i = 0; i < kRows; ++i) {
      const std::string id = base::Uuid::v4().to_string();
      const std::string agent = agents[static_cast<std::size_t>(i % kAgents)].to_string();
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, agent.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 3, end - kDays * 86400.0 * i / kRows);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~Ledger() { sqlite3_close_v2(raw); }
};

// The windows read one ledger; the record benchmarks write into another, so the rows they
// add never change what a window scans.
Ledger& ledger() {
  static Ledger l;
  return l;
}
Ledger& record_ledger() {
  static Ledger l;
  return l;
}

void BM_Record_Store(benchmark::State& state) {
  const auto& usage = *record_ledger().substrate->usage();
  memory::UsageRecord r{record_ledger().agents[0], "gpt-4o", 1000, 200, 30, 40, 0.01, 1, std::nullopt, std::nullopt};
  for (auto _ : state)
    if (!usage.record(r)) state.SkipWithError("record failed");
}
BENCHMARK(BM_Record_Store)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same row with a statement prepared per call, as the store does.
void BM_Record_RawSqlite(benchmark::State& state) {
  sqlite3* db = record_ledger().raw;
  const std::string agent = record_ledger().agents[0].to_string();
  for (auto _ : state) {
    const std::string id = base::Uuid::v4().to_string();
    std::string stamp = base::Timestamp::now().to_rfc3339();
    stamp.replace(stamp.size() - 1, 1, "+00:00");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, "
                       "cost_usd, tool_calls, mission_id, feature_id, cache_creation_input_tokens, "
                       "cache_read_input_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, agent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, stamp.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, "gpt-4o", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, 1000);
    sqlite3_bind_int64(st, 6, 200);
    sqlite3_bind_double(st, 7, 0.01);
    sqlite3_bind_int64(st, 8, 1);
    sqlite3_bind_null(st, 9);
    sqlite3_bind_null(st, 10);
    sqlite3_bind_int64(st, 11, 30);
    sqlite3_bind_int64(st, 12, 40);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_finalize(st);
  }
}
BENCHMARK(BM_Record_RawSqlite)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Window w (first argument): 0-2 an agent's hour, day and month, 3-5 the same over all
// agents. Second argument 0: the store; 1: the same statement on raw SQLite. The two run
// side by side for each window, so drift of a busy machine hits both alike.
void BM_Window(benchmark::State& state) {
  const auto& usage = *ledger().substrate->usage();
  const types::AgentId& agent_id = ledger().agents[1];
  sqlite3* db = ledger().raw;
  const std::string agent = agent_id.to_string();
  const auto w = state.range(0);
  const bool raw = state.range(1) == 1;
  const char* modifier = w % 3 == 0 ? "-1 hour" : w % 3 == 1 ? "start of day" : "start of month";
  std::string sql = "SELECT COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE ";
  if (w < 3) sql += "agent_id = ?2 AND ";
  sql += std::string("timestamp > strftime('%Y-%m-%dT%H:%M:%S+00:00', ?1, 'unixepoch', '") + modifier + "')";
  for (auto _ : state) {
    if (!raw) {
      auto r = w == 0   ? usage.query_hourly(agent_id)
               : w == 1 ? usage.query_daily(agent_id)
               : w == 2 ? usage.query_monthly(agent_id)
               : w == 3 ? usage.query_global_hourly()
               : w == 4 ? usage.query_today_cost()
                        : usage.query_global_monthly();
      if (!r) state.SkipWithError("window failed");
      benchmark::DoNotOptimize(r);
      continue;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    sqlite3_bind_double(st, 1, std::chrono::duration<double>(now).count());
    if (w < 3) sqlite3_bind_text(st, 2, agent.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("window failed");
    benchmark::DoNotOptimize(sqlite3_column_double(st, 0));
    sqlite3_finalize(st);
  }
}
BENCHMARK(BM_Window)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int w = 0; w < 6; ++w) b->Args({w, 0})->Args({w, 1});
    })
    ->ArgNames({"window", "raw"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
