#include "kestovan/memory/semantic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestovan/memory/knowledge.hpp"
#include "kestovan/memory/migration.hpp"
#include "memory_fixture.hpp"
#include "support/expected.hpp"

namespace kestovan::memory {
namespace {

using testing::run;
using types::MemorySource;

class SemanticTest : public testing::SubstrateTest {
 protected:
  const SemanticStore& store() { return substrate->semantic(); }
  types::MemoryId remember(const std::string& content, std::optional<std::vector<float>> e = std::nullopt,
                           const types::AgentId* who = nullptr) {
    std::optional<std::span<const float>> span;
    if (e) span = std::span<const float>(*e);
    auto id = store().remember_with_embedding(who ? *who : agent, content, MemorySource::UserProvided, "episodic",
                                              {{"k", 1}}, span);
    EXPECT_TRUE(id) << id.error().to_string();
    return *id;
  }
  types::AgentId agent = types::AgentId::generate();
};

TEST_F(SemanticTest, StoredRowsAndKeywordRecall) {
  remember("The cat sat");
  remember("a dog barked");
  EXPECT_EQ(text("SELECT source FROM memories LIMIT 1"), "\"user_provided\"");
  EXPECT_EQ(text("SELECT metadata FROM memories LIMIT 1"), R"({"k":1})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE created_at = accessed_at AND embedding IS NULL"), 2);

  auto cats = store().recall_with_embedding("CAT", 10, std::nullopt, std::nullopt);
  ASSERT_TRUE(cats);
  ASSERT_EQ(cats->size(), 1u);
  EXPECT_EQ((*cats)[0].content, "The cat sat");
  EXPECT_EQ((*cats)[0].source, MemorySource::UserProvided);
  EXPECT_EQ((*cats)[0].access_count, 0u);  // as read, before this recall's update
  EXPECT_EQ(scalar("SELECT access_count FROM memories WHERE content = 'The cat sat'"), 1);

  EXPECT_THAT(store().recall_with_embedding("", 10, std::nullopt, std::nullopt),
              test::HoldsValue(::testing::SizeIs(2u)));
  EXPECT_THAT(store().recall_with_embedding("", 0, std::nullopt, std::nullopt), test::HoldsValue(::testing::IsEmpty()));

  auto other = types::AgentId::generate();
  remember("cat of another agent", std::nullopt, &other);
  types::MemoryFilter f = types::MemoryFilter::for_agent(agent);
  EXPECT_THAT(store().recall_with_embedding("cat", 10, f, std::nullopt), test::HoldsValue(::testing::SizeIs(1u)));
  f.source = MemorySource::System;
  EXPECT_THAT(store().recall_with_embedding("cat", 10, f, std::nullopt), test::HoldsValue(::testing::IsEmpty()));
  types::MemoryFilter conf;
  conf.min_confidence = 1.5f;
  EXPECT_THAT(store().recall_with_embedding("", 10, conf, std::nullopt), test::HoldsValue(::testing::IsEmpty()));
}

// The recall in two steps: the hits first with their counts untouched, then one commit that
// counts them; a refused update is an error the caller sees, and the counts stay as they were.
TEST_F(SemanticTest, UntouchedRecallThenTouchCountsTheHitsOnce) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "counted");
    exec("DELETE FROM memories");
    exec("DROP TRIGGER IF EXISTS no_touch");
    remember("tea with lemon");
    remember("green tea");
    remember("coffee");
    auto hits = store().recall_untouched("tea", 10, types::MemoryFilter::for_agent(agent), std::nullopt);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->local);
    ASSERT_EQ(hits->fragments.size(), 2u);
    EXPECT_EQ(scalar("SELECT SUM(access_count) FROM memories"), 0);
    if (refused) exec("CREATE TRIGGER no_touch BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'no'); END");
    std::vector<types::MemoryId> ids;
    for (const auto& f : hits->fragments) ids.push_back(f.id);
    ids.push_back(types::MemoryId::generate());  // gone meanwhile: nothing to count
    auto touched = store().touch_recalled(ids);
    EXPECT_EQ(touched.has_value(), !refused);
    EXPECT_EQ(scalar("SELECT SUM(access_count) FROM memories WHERE content LIKE '%tea%'"), refused ? 0 : 2);
    EXPECT_EQ(scalar("SELECT access_count FROM memories WHERE content = 'coffee'"), 0);
  }
}

// The plan of the recall's statement, one line per step.
std::string query_plan(base::SqliteConnection& c, const std::string& sql) {
  auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  std::string plan;
  while (*st->step()) plan += std::string(st->column_text_view(3)) + "\n";
  return plan;
}

// Recall walks the agent's memories in the order of its index and stops at the limit; before, it
// read all of them and sorted. Each case is answered again on the same file with that index
// dropped (inside a transaction that is rolled back), which is the plan recall had before: the
// same rows must come back in the same order, ties on access time and count included.
TEST_F(SemanticTest, RecallReturnsTheRowsOfTheSortingPlan) {
  const auto other = types::AgentId::generate();
  std::string rows;
  for (int i = 0; i < 60; ++i) {
    const bool mine = i % 5 != 0;
    // Three access times and two counts, inserted out of order, give ties at every limit.
    const int day = (i * 7) % 3, count = (i / 3) % 2;
    rows += fmt::format(
        "INSERT INTO memories (id, agent_id, content, source, scope, metadata, created_at, accessed_at, "
        "access_count, deleted) VALUES ('{}', '{}', '{}', '\"conversation\"', '{}', '{{}}', "
        "'2026-01-01T00:00:00Z', '2026-01-0{}T00:00:00Z', {}, {});",
        types::MemoryId::generate().to_string(), (mine ? agent : other).to_string(),
        i % 2 ? "the cat " + std::to_string(i) : "a dog " + std::to_string(i), i % 4 ? "episodic" : "semantic", day + 1,
        count, i % 11 == 3 ? 1 : 0);
  }
  exec(rows);

  struct Case {
    const char* name;
    std::string query;
    bool for_agent;
    std::optional<std::string> scope;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"keyword, limit inside a tie", "cat", true, std::nullopt, 5},
      {"keyword, limit 1", "cat", true, std::nullopt, 1},
      {"keyword, limit past every match", "cat", true, std::nullopt, 100},
      {"every row of the agent", "", true, std::nullopt, 100},
      {"every row, limit inside a tie", "", true, std::nullopt, 7},
      {"with a scope", "dog", true, "semantic", 10},
      {"no match", "zebra", true, std::nullopt, 10},
      {"limit 0", "cat", true, std::nullopt, 0},
      {"no agent filter", "cat", false, std::nullopt, 9},
  };
  auto raw = base::SqliteConnection::open(db_path().string());
  ASSERT_TRUE(raw) << raw.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<types::MemoryFilter> filter;
    if (c.for_agent) filter = types::MemoryFilter::for_agent(agent);
    if (c.scope) {
      if (!filter) filter.emplace();
      filter->scope = c.scope;
    }
    auto hits = store().recall_untouched(c.query, c.limit, filter, std::nullopt);
    ASSERT_TRUE(hits) << hits.error().to_string();
    std::vector<std::string> got;
    for (const auto& f : hits->fragments) got.push_back(f.id.to_string());

    std::string sql = "SELECT id FROM memories WHERE deleted = 0";
    std::vector<std::string> params;
    if (!c.query.empty()) {
      sql += fmt::format(" AND content LIKE (?{} || '')", params.size() + 1);
      params.push_back("%" + c.query + "%");
    }
    if (c.for_agent) {
      sql += fmt::format(" AND agent_id = ?{}", params.size() + 1);
      params.push_back(agent.to_string());
    }
    if (c.scope) {
      sql += fmt::format(" AND scope = ?{}", params.size() + 1);
      params.push_back(*c.scope);
    }
    sql += fmt::format(" ORDER BY accessed_at DESC, access_count DESC LIMIT {}", c.limit);
    if (c.for_agent) {
      EXPECT_EQ(query_plan(**raw, sql).find("TEMP B-TREE"), std::string::npos);
    }

    ASSERT_TRUE((*raw)->exec("BEGIN; DROP INDEX idx_memories_agent_recent"));
    EXPECT_NE(query_plan(**raw, sql).find("TEMP B-TREE"), std::string::npos);
    std::vector<std::string> before;
    {
      auto st = (*raw)->prepare(sql);
      ASSERT_TRUE(st) << st.error().message;
      for (std::size_t i = 0; i < params.size(); ++i) ASSERT_TRUE(st->bind_text(static_cast<int>(i + 1), params[i]));
      while (*st->step()) before.emplace_back(st->column_text_view(0));
    }
    ASSERT_TRUE((*raw)->exec("ROLLBACK"));
    EXPECT_EQ(got, before);
    if (c.query == "zebra" || c.limit == 0) {
      EXPECT_TRUE(got.empty());
    }
  }
}

// A file made before the recall index gets it when it is opened, and keeps its schema version.
TEST(RecallIndex, MadeWhenAFileWithoutItIsOpened) {
  test::TempDir dir;
  const auto path = dir.path() / "duskwell.db";
  {
    auto s = MemorySubstrate::open(path, testing::small_config(), 0.1f);
    ASSERT_TRUE(s) << s.error().to_string();
    auto c = (*s)->pool()->acquire();
    ASSERT_TRUE((*c)->exec("DROP INDEX idx_memories_agent_recent"));
  }
  auto s = MemorySubstrate::open(path, testing::small_config(), 0.1f);
  ASSERT_TRUE(s) << s.error().to_string();
  auto c = (*s)->pool()->acquire();
  auto st = (*c)->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_memories_agent_recent'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 1);
  EXPECT_EQ(read_sqlite_user_version(path.string()), kSchemaVersion);
}

// Where the index cannot be made (here its name is taken), the file still opens and recall works.
TEST(RecallIndex, AFileWhereItCannotBeMadeStillOpens) {
  test::TempDir dir;
  const auto path = dir.path() / "duskwell.db";
  {
    auto s = MemorySubstrate::open(path, testing::small_config(), 0.1f);
    ASSERT_TRUE(s) << s.error().to_string();
    auto c = (*s)->pool()->acquire();
    ASSERT_TRUE((*c)->exec("DROP INDEX idx_memories_agent_recent; CREATE TABLE idx_memories_agent_recent (x)"));
  }
  auto s = MemorySubstrate::open(path, testing::small_config(), 0.1f);
  ASSERT_TRUE(s) << s.error().to_string();
  const auto agent = types::AgentId::generate();
  ASSERT_TRUE((*s)->semantic().remember_with_embedding(agent, "kept", MemorySource::Conversation, "episodic", {},
                                                       std::nullopt));
  EXPECT_THAT((*s)->semantic().recall_with_embedding("kept", 5, types::MemoryFilter::for_agent(agent), std::nullopt),
              test::HoldsValue(::testing::SizeIs(1u)));
}

TEST_F(SemanticTest, VectorRecallRanksByCosineAndKeepsOrderAmongEqualScores) {
  remember("none");
  remember("far", std::vector<float>{0.0f, 1.0f});
  remember("near", std::vector<float>{1.0f, 0.1f});
  remember("wrong length", std::vector<float>{1.0f, 0.0f, 0.0f});
  const std::vector<float> q{1.0f, 0.0f};
  auto r = store().recall_with_embedding("ignored", 10, std::nullopt, std::span<const float>(q));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].content, "near");
  EXPECT_EQ((*r).back().content, "none");  // no embedding scores -1
  EXPECT_THAT(store().recall_with_embedding("x", 0, std::nullopt, std::span<const float>(q)),
              test::HoldsValue(::testing::SizeIs(0u)));
  EXPECT_THAT(store().recall_with_embedding("x", 1, std::nullopt, std::span<const float>(q)),
              test::HoldsValue(::testing::SizeIs(1u)));
}

TEST(Embedding, BlobFormatAndCosine) {
  const std::vector<float> v{1.0f, -2.5f};
  auto bytes = embedding_to_bytes(v);
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(bytes[3], 0x3F);  // 1.0f = 0x3F800000, little-endian
  EXPECT_EQ(embedding_from_bytes(bytes), v);
  bytes.resize(7);
  EXPECT_EQ(embedding_from_bytes(bytes).size(), 1u);
  EXPECT_TRUE(embedding_to_bytes({}).empty());
  EXPECT_FLOAT_EQ(cosine_similarity(v, v), 1.0f);
  EXPECT_EQ(cosine_similarity(v, std::nullopt), -1.0f);
  EXPECT_EQ(cosine_similarity(v, std::vector<float>{1.0f}), 0.0f);
  EXPECT_EQ(cosine_similarity(v, std::vector<float>{0.0f, 0.0f}), 0.0f);
}

TEST_F(SemanticTest, RowsWithBadTextFallBackAndBadIdsFail) {
  remember("x");
  exec("UPDATE memories SET source = 'nonsense', metadata = '[1', created_at = 'yesterday'");
  auto r = store().recall_with_embedding("", 5, std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].source, MemorySource::System);
  EXPECT_TRUE((*r)[0].metadata.empty());
  exec("UPDATE memories SET agent_id = 'not-a-uuid'");
  auto bad = store().recall_with_embedding("", 5, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), types::DuskwellError::Kind::Memory);
}

TEST_F(SemanticTest, ConsolidationDecaysOnlyStaleLiveMemories) {
  for (const char* c : {"stale", "floor", "fresh", "gone", "at-min"}) remember(c);
  const std::string old = "'2000-01-01T00:00:00+00:00'";
  exec("UPDATE memories SET accessed_at = " + old + ", confidence = 0.15 WHERE content = 'stale'");
  exec("UPDATE memories SET accessed_at = " + old + " WHERE content = 'floor'");
  exec("UPDATE memories SET accessed_at = " + old + ", deleted = 1 WHERE content = 'gone'");
  exec("UPDATE memories SET accessed_at = " + old + ", confidence = 0.1 WHERE content = 'at-min'");
  ConsolidationEngine engine(substrate->pool(), 0.5f);
  auto report = engine.consolidate();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->memories_decayed, 2u);
  EXPECT_EQ(report->memories_merged, 0u);
  EXPECT_DOUBLE_EQ(static_cast<double>(scalar("SELECT confidence * 1000 FROM memories WHERE content = 'stale'")), 100);
  EXPECT_EQ(scalar("SELECT confidence * 1000 FROM memories WHERE content = 'floor'"), 500);
  EXPECT_EQ(scalar("SELECT confidence * 1000 FROM memories WHERE content = 'gone'"), 1000);
  EXPECT_EQ(scalar("SELECT confidence * 1000 FROM memories WHERE content = 'fresh'"), 1000);
}

TEST_F(SemanticTest, MemoryInterfaceRunsOnTheBlockingPool) {
  auto id = run(substrate->remember(agent, "via interface", MemorySource::Conversation, "episodic", {}));
  ASSERT_TRUE(id) << id.error().to_string();
  auto found = run(substrate->recall("interface", 5, types::MemoryFilter::for_agent(agent)));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, *id);
  EXPECT_FALSE((*found)[0].embedding);

  const std::vector<float> e{};
  auto with_empty = run(substrate->remember_with_embedding_async(agent, "empty vec", MemorySource::System, "s", {}, e));
  ASSERT_TRUE(with_empty);
  EXPECT_EQ(scalar("SELECT length(embedding) FROM memories WHERE content = 'empty vec'"), 0);

  types::Entity alice;
  alice.name = "Alice";
  alice.entity_type = types::EntityType::Kind::Person;
  auto alice_id = run(substrate->add_entity(alice));
  ASSERT_TRUE(alice_id);
  types::Entity acme;
  acme.id = "acme";
  acme.name = "Acme";
  acme.entity_type = types::EntityType::Kind::Organization;
  ASSERT_EQ(*run(substrate->add_entity(acme)), "acme");
  types::Relation works;
  works.source = *alice_id;
  works.relation = types::RelationType::Kind::WorksAt;
  works.target = "Acme";  // a name: stored, but joins only on ids
  works.confidence = 0.7f;
  ASSERT_TRUE(run(substrate->add_relation(works)));
  works.target = "acme";
  ASSERT_TRUE(run(substrate->add_relation(works)));
  types::GraphPattern p;
  p.source = "Alice";
  p.relation = types::RelationType::Kind::WorksAt;
  auto matches = run(substrate->query_graph(p));
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].target.name, "Acme");
  EXPECT_EQ((*matches)[0].relation.confidence, 0.7f);
  EXPECT_EQ(text("SELECT relation_type FROM relations LIMIT 1"), "\"works_at\"");

  auto report = run(substrate->consolidate());
  ASSERT_TRUE(report);
}

TEST_F(SemanticTest, KnowledgeUpsertKeepsTypeAndCreationAndFallsBackOnBadText) {
  const KnowledgeStore& kg = substrate->knowledge();
  types::Entity e;
  e.id = "e1";
  e.name = "First";
  e.entity_type = types::EntityType::Kind::Project;
  ASSERT_TRUE(kg.add_entity(e));
  exec("UPDATE entities SET created_at = '2001-01-01T00:00:00+00:00'");
  e.name = "Second";
  e.entity_type = types::EntityType::Kind::Tool;
  ASSERT_TRUE(kg.add_entity(e));
  EXPECT_EQ(text("SELECT entity_type || name || created_at FROM entities"),
            "\"project\"Second2001-01-01T00:00:00+00:00");
  auto parsed = parse_entity("x", "person", "n", "[1]", "bad", "bad");
  EXPECT_EQ(parsed.entity_type, types::EntityType::custom("unknown"));
  EXPECT_TRUE(parsed.properties.empty());
  types::Entity blank;
  blank.name = "Anon";
  auto generated = kg.add_entity(blank);
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->size(), 36u);
}

}  // namespace
}  // namespace kestovan::memory
