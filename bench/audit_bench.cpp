// The audit trail recording 10,000 entries until every row is stored, beside the same rows
// inserted by one prepared statement on the same pool and file with a commit per row. Each
// iteration runs both; the counters give the process CPU time (getrusage, every thread) and the
// wall time of each, their ratio, and the caller's wall time per `record`.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/audit/audit.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;
using runtime::audit::AuditAction;
using runtime::audit::AuditEntry;

constexpr int kRecords = 10'000;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Trail {
  test::TempDir dir;
  std::shared_ptr<memory::MemorySubstrate> substrate;
  std::shared_ptr<runtime::audit::AuditLog> log;
  std::int64_t baseline_seq = 1'000'000'000;

  Trail() {
    types::MemoryConfig config;
    config.max_connections = 4;
    substrate = *memory::MemorySubstrate::open(dir / "duskwell.db", config, 0.1f);
    log = runtime::audit::AuditLog::with_db(substrate->pool());
  }
};

void BM_AuditRecordUntilStored_vs_PreparedInsert(benchmark::State& state) {
  Trail t;
  double ours_cpu = 0, ours_wall = 0, record_wall = 0, base_cpu = 0, base_wall = 0;
  for (auto _ : state) {
    // Ours: record every entry, then wait for the writer to store them.
    double c0 = process_cpu_seconds(), w0 = wall_seconds();
    for (int i = 0; i < kRecords; ++i)
      t.log->record("agent-1", AuditAction::AgentMessage, "tokens_in=120, tokens_out=45", "ok");
    const double w_recorded = wall_seconds();
    if (!t.log->flush(std::chrono::minutes(2))) state.SkipWithError("rows not stored");
    ours_cpu += process_cpu_seconds() - c0;
    ours_wall += wall_seconds() - w0;
    record_wall += w_recorded - w0;

    // The baseline: the same rows, one prepared INSERT, a commit per row.
    auto rows = t.log->recent(kRecords);
    c0 = process_cpu_seconds();
    w0 = wall_seconds();
    {
      auto conn = t.substrate->pool()->acquire();
      if (!conn) state.SkipWithError("no connection");
      auto st = (*conn)->prepare(
          "INSERT INTO audit_entries (seq, timestamp, agent_id, action, detail, outcome, prev_hash, hash) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      for (const AuditEntry& e : rows) {
        st->bind_int64(1, t.baseline_seq++);
        st->bind_text(2, e.timestamp);
        st->bind_text(3, e.agent_id);
        st->bind_text(4, runtime::audit::audit_action_name(e.action));
        st->bind_text(5, e.detail);
        st->bind_text(6, e.outcome);
        st->bind_text(7, e.prev_hash);
        st->bind_text(8, e.hash);
        if (!st->run()) state.SkipWithError("insert failed");
        st->reset();
      }
    }
    base_cpu += process_cpu_seconds() - c0;
    base_wall += wall_seconds() - w0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_cpu_ms"] = ours_cpu / n * 1e3;
  state.counters["ours_wall_ms"] = ours_wall / n * 1e3;
  state.counters["baseline_cpu_ms"] = base_cpu / n * 1e3;
  state.counters["baseline_wall_ms"] = base_wall / n * 1e3;
  state.counters["cpu_ratio"] = base_cpu > 0 ? ours_cpu / base_cpu : 0;
  state.counters["wall_ratio"] = base_wall > 0 ? ours_wall / base_wall : 0;
  state.counters["record_us"] = record_wall / n / kRecords * 1e6;
}
BENCHMARK(BM_AuditRecordUntilStored_vs_PreparedInsert)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
