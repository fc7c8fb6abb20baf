#include "kestovan/memory/semantic.hpp"

#include <gtest/gtest.h>

#include "kestovan/memory/knowledge.hpp"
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
