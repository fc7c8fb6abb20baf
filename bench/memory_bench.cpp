// The main database's stores beside the same work done with hand-written SQLite statements:
// saving and loading a 200-message session, and a keyword recall over 10,000 memories.
// Both sides encode and decode messages the same way, so the ratio shows the stores' own cost.
// And the JSONL session mirror a turn writes, beside writing the same bytes by cutting the
// file to nothing and writing it again.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kestovan/base/record.hpp"
#include "kestovan/memory/substrate.hpp"
#include "process_cpu.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;

std::vector<types::Message> conversation(int n) {
  std::vector<types::Message> out;
  for (int i = 0; i < n; ++i) {
    std::string text = "message " + std::to_string(i) + ": " + std::string(180, 'a' + i % 26);
    out.push_back(i % 2 ? types::Message::assistant(text) : types::Message::user(text));
  }
  return out;
}

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<memory::MemorySubstrate> substrate;
  sqlite3* raw = nullptr;

  Fixture() {
    types::MemoryConfig config;
    config.max_connections = 2;
    substrate = *memory::MemorySubstrate::open(dir / "duskwell.db", config, 0.1f);
    sqlite3_open_v2((dir / "duskwell.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;", nullptr, nullptr, nullptr);
  }
  ~Fixture() { sqlite3_close_v2(raw); }
};

void BM_SessionSaveLoad_Store(benchmark::State& state) {
  Fixture f;
  auto session = memory::Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  session.messages = conversation(200);
  auto& store = f.substrate->sessions();
  for (auto _ : state) {
    if (!store.save_session(session)) state.SkipWithError("save failed");
    auto loaded = store.get_session(session.id);
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SessionSaveLoad_Store)->Unit(benchmark::kMicrosecond);

void BM_SessionSaveLoad_RawSqlite(benchmark::State& state) {
  Fixture f;
  const auto id = types::SessionId::generate().to_string();
  const auto agent = types::AgentId::generate().to_string();
  const auto messages = conversation(200);
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(f.raw,
                     "INSERT INTO sessions (id, agent_id, messages, context_window_tokens, created_at, "
                     "updated_at) VALUES (?1, ?2, ?3, 0, ?4, ?4) ON CONFLICT(id) DO UPDATE SET "
                     "messages = ?3, updated_at = ?4",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(f.raw,
                     "SELECT agent_id, messages, context_window_tokens, label, infer_control_plane_json, "
                     "sticky_workflow_json, last_tool_activity_unix_ms FROM sessions WHERE id = ?1",
                     -1, &sel, nullptr);
  for (auto _ : state) {
    auto blob = base::to_msgpack(messages);
    const std::string now = base::Timestamp::now().to_rfc3339();
    sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, agent.data(), static_cast<int>(agent.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(ins);
    sqlite3_bind_text(sel, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(sel) != SQLITE_ROW) state.SkipWithError("select failed");
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(sel, 1));
    auto decoded = base::from_msgpack<std::vector<types::Message>>(
        std::span<const std::uint8_t>(p, static_cast<std::size_t>(sqlite3_column_bytes(sel, 1))));
    benchmark::DoNotOptimize(decoded);
    sqlite3_reset(sel);
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
}
BENCHMARK(BM_SessionSaveLoad_RawSqlite)->Unit(benchmark::kMicrosecond);

// 10,000 rows as the store writes them, inserted in one transaction to keep set-up short.
void fill_memories(Fixture& f, const types::AgentId& agent) {
  sqlite3_exec(f.raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(f.raw,
                     "INSERT INTO memories (id, agent_id, content, source, scope, confidence, metadata, "
                     "created_at, accessed_at, access_count, deleted, embedding) VALUES (?1, ?2, ?3, "
                     "'\"conversation\"', 'episodic', 1.0, '{}', ?4, ?4, 0, 0, NULL)",
                     -1, &ins, nullptr);
  const std::string agent_text = agent.to_string();
  for (int i = 0; i < 10000; ++i) {
    const std::string id = types::MemoryId::generate().to_string();
    const std::string content =
        "note " + std::to_string(i) + (i % 100 == 0 ? " needle" : " hay") + " about topic " + std::to_string(i % 37);
    const std::string now = base::Timestamp::now().to_rfc3339();
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, agent_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(f.raw, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_KeywordRecall10k_Store(benchmark::State& state) {
  Fixture f;
  const auto agent = types::AgentId::generate();
  fill_memories(f, agent);
  const auto filter = types::MemoryFilter::for_agent(agent);
  for (auto _ : state) {
    auto r = f.substrate->semantic().recall_with_embedding("needle", 10, filter, std::nullopt);
    if (!r || r->size() != 10) state.SkipWithError("recall failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_KeywordRecall10k_Store)->Unit(benchmark::kMicrosecond);

void BM_KeywordRecall10k_RawSqlite(benchmark::State& state) {
  Fixture f;
  const auto agent = types::AgentId::generate();
  fill_memories(f, agent);
  const std::string agent_text = agent.to_string();
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* upd = nullptr;
  sqlite3_prepare_v2(f.raw,
                     "SELECT id, agent_id, content, source, scope, confidence, metadata, created_at, "
                     "accessed_at, access_count, embedding FROM memories WHERE deleted = 0 AND "
                     "content LIKE ?1 AND agent_id = ?2 ORDER BY accessed_at DESC, access_count DESC "
                     "LIMIT 10",
                     -1, &sel, nullptr);
  sqlite3_prepare_v2(f.raw, "UPDATE memories SET access_count = access_count + 1, accessed_at = ?1 WHERE id = ?2", -1,
                     &upd, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(sel, 1, "%needle%", -1, SQLITE_STATIC);
    sqlite3_bind_text(sel, 2, agent_text.data(), static_cast<int>(agent_text.size()), SQLITE_STATIC);
    std::vector<types::MemoryFragment> out;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      types::MemoryFragment m;
      m.id = *types::MemoryId::from_str(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)));
      m.agent_id = *types::AgentId::from_str(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)));
      m.content = reinterpret_cast<const char*>(sqlite3_column_text(sel, 2));
      m.scope = reinterpret_cast<const char*>(sqlite3_column_text(sel, 4));
      m.confidence = static_cast<float>(sqlite3_column_double(sel, 5));
      auto meta = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(sel, 6)));
      for (auto& [k, v] : meta.items()) m.metadata.emplace(k, v);
      m.created_at = *base::Timestamp::parse_rfc3339(reinterpret_cast<const char*>(sqlite3_column_text(sel, 7)));
      m.accessed_at = *base::Timestamp::parse_rfc3339(reinterpret_cast<const char*>(sqlite3_column_text(sel, 8)));
      m.access_count = static_cast<std::uint64_t>(sqlite3_column_int64(sel, 9));
      out.push_back(std::move(m));
    }
    sqlite3_reset(sel);
    for (const auto& m : out) {
      const std::string now = base::Timestamp::now().to_rfc3339();
      const std::string id = m.id.to_string();
      sqlite3_bind_text(upd, 1, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(upd, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_step(upd);
      sqlite3_reset(upd);
    }
    if (out.size() != 10) state.SkipWithError("recall failed");
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(sel);
  sqlite3_finalize(upd);
}
BENCHMARK(BM_KeywordRecall10k_RawSqlite)->Unit(benchmark::kMicrosecond);

// One iteration writes the mirror of a 30-message session through the store, then the same
// bytes to a sibling file as a truncate-and-rewrite ("wb"); "store_cpu_us" and
// "truncate_rewrite_cpu_us" are the process CPU per write of each.
void BM_SessionMirror_StoreBesideTruncateRewrite(benchmark::State& state) {
  Fixture f;
  auto session = memory::Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  session.messages = conversation(30);
  auto& store = f.substrate->sessions();
  const auto folder = f.dir / "ws" / "sessions";
  if (!store.write_jsonl_mirror(session, folder)) state.SkipWithError("mirror failed");
  std::ifstream in(folder / (session.id.to_string() + ".jsonl"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto baseline = folder / "baseline.jsonl";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    double t0 = bench::process_cpu_us();
    if (!store.write_jsonl_mirror(session, folder)) state.SkipWithError("mirror failed");
    ours += bench::process_cpu_us() - t0;
    t0 = bench::process_cpu_us();
    std::FILE* out = std::fopen(baseline.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) state.SkipWithError("write failed");
    if (out) std::fclose(out);
    theirs += bench::process_cpu_us() - t0;
  }
  state.counters["store_cpu_us"] = ours / static_cast<double>(state.iterations());
  state.counters["truncate_rewrite_cpu_us"] = theirs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SessionMirror_StoreBesideTruncateRewrite)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
