#include "kestovan/types/memory.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace kestovan::types {
namespace {

TEST(MemoryVocabulary, EnumerationWireForms) {
  struct Case {
    std::string json;
    std::string debug;
    EntityType value;
  };
  const std::vector<Case> entities = {
      {R"("person")", "Person", EntityType::Kind::Person},
      {R"("organization")", "Organization", EntityType::Kind::Organization},
      {R"("tool")", "Tool", EntityType::Kind::Tool},
      {R"({"custom":"robot"})", R"(Custom("robot"))", EntityType::custom("robot")},
      {R"({"custom":"say \"hi\""})", R"(Custom("say \"hi\""))", EntityType::custom("say \"hi\"")},
  };
  for (const auto& c : entities) {
    EXPECT_EQ(base::to_json(c.value), c.json);
    EXPECT_EQ(c.value.debug_string(), c.debug);
    auto back = base::from_json<EntityType>(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.value);
  }

  EXPECT_EQ(base::to_json(RelationType(RelationType::Kind::WorksAt)), R"("works_at")");
  EXPECT_EQ(RelationType(RelationType::Kind::WorksAt).debug_string(), "WorksAt");
  EXPECT_EQ(RelationType(RelationType::Kind::Produces).debug_string(), "Produces");
  EXPECT_EQ(base::to_json(RelationType::custom("mentors")), R"({"custom":"mentors"})");
  EXPECT_EQ(RelationType::custom("mentors").debug_string(), R"(Custom("mentors"))");
  EXPECT_EQ(base::to_json(MemorySource::UserProvided), R"("user_provided")");

  // MessagePack: the custom form is a one-entry map.
  const base::Bytes custom_mp = {0x81, 0xa6, 'c', 'u', 's', 't', 'o', 'm', 0xa3, 'o', 'w', 'l'};
  EXPECT_EQ(base::to_msgpack(EntityType::custom("owl")), custom_mp);
  EXPECT_EQ(base::from_msgpack<EntityType>(custom_mp).value(), EntityType::custom("owl"));
}

TEST(MemoryVocabulary, RejectsOtherForms) {
  struct Case {
    std::string json, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"("Person")",
            "unknown variant `Person`, expected one of `person`, `organization`, `project`, "
            "`concept`, `event`, `location`, `document`, `tool`, `custom`"},
           {R"("custom")", "invalid type: unit variant, expected newtype variant"},
           {R"({"robot":"x"})",
            "unknown variant `robot`, expected one of `person`, `organization`, `project`, "
            "`concept`, `event`, `location`, `document`, `tool`, `custom`"},
           {R"({"custom":5})", "invalid type: integer `5`, expected a string"},
       }) {
    auto r = base::from_json<EntityType>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  EXPECT_FALSE(base::from_json<RelationType>(R"("WorksAt")").has_value());
  EXPECT_FALSE(base::from_json<MemorySource>(R"("Conversation")").has_value());
}

TEST(MemoryVocabulary, DefaultFilterRestrictsNothing) {
  MemoryFilter f;
  EXPECT_FALSE(f.agent_id || f.source || f.scope || f.min_confidence || f.after || f.before);
  EXPECT_TRUE(f.metadata.empty());
  auto id = AgentId::generate();
  auto only_agent = MemoryFilter::for_agent(id);
  EXPECT_EQ(only_agent.agent_id, id);
  EXPECT_FALSE(only_agent.scope.has_value());
}

// A minimal implementation: the interface can be implemented with coroutines.
class ListMemory final : public Memory {
 public:
  MemoryResult<MemoryId> remember(AgentId agent_id, std::string content, MemorySource source, std::string scope,
                                  JsonMap metadata) override {
    MemoryFragment f;
    f.id = MemoryId::generate();
    f.agent_id = agent_id;
    f.content = std::move(content);
    f.source = source;
    f.scope = std::move(scope);
    f.metadata = std::move(metadata);
    items_.push_back(f);
    co_return f.id;
  }
  MemoryResult<std::vector<MemoryFragment>> recall(std::string query, std::size_t limit,
                                                   std::optional<MemoryFilter> filter) override {
    std::vector<MemoryFragment> out;
    for (const auto& f : items_) {
      if (out.size() >= limit) break;
      if (filter && filter->agent_id && *filter->agent_id != f.agent_id) continue;
      if (f.content.find(query) != std::string::npos) out.push_back(f);
    }
    co_return out;
  }
  MemoryResult<std::string> add_entity(Entity e) override { co_return e.id; }
  MemoryResult<std::string> add_relation(Relation) override {
    co_return std::unexpected(DuskwellError::Internal("worker lost"));
  }
  MemoryResult<std::vector<GraphMatch>> query_graph(GraphPattern) override { co_return std::vector<GraphMatch>{}; }
  MemoryResult<ConsolidationReport> consolidate() override { co_return ConsolidationReport{}; }

 private:
  std::vector<MemoryFragment> items_;
};

// Implementations override each operation as a coroutine. (Driving one from a test coroutine
// is left to the memory substrate's tests: g++ 12 at -O1 reports a false
// -Wmismatched-new-delete on asio frames whose ramp it inlines.)
static_assert(!std::is_abstract_v<ListMemory>);
static_assert(std::is_abstract_v<Memory>);

}  // namespace
}  // namespace kestovan::types
