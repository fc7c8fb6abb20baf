#pragma once
// The memory vocabulary: semantic memories (free-text facts) and the knowledge graph of typed
// entities and relations, and `Memory`, the asynchronous interface the agent loops, the
// knowledge tools and the consolidation loop call. The memory substrate implements it.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::types {

using JsonMap = std::map<std::string, nlohmann::json>;

struct MemoryIdTag {
  static constexpr std::string_view kName = "MemoryId";
};
// Identifier of one stored memory; distinct from AgentId although both wrap a UUID.
using MemoryId = BasicId<MemoryIdTag>;

enum class MemorySource : std::uint8_t {
  Conversation,
  Document,
  Observation,
  Inference,
  UserProvided,
  System,
};

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::MemorySource> {
  using E = kestovan::types::MemorySource;
  static constexpr std::array<EnumName<E>, 6> names = {{
      {E::Conversation, "conversation"},
      {E::Document, "document"},
      {E::Observation, "observation"},
      {E::Inference, "inference"},
      {E::UserProvided, "user_provided"},
      {E::System, "system"},
  }};
};

namespace kestovan::types {

// Kind of a knowledge-graph entity. Custom kinds carry their own name.
class EntityType {
 public:
  enum class Kind : std::uint8_t {
    Person,
    Organization,
    Project,
    Concept,
    Event,
    Location,
    Document,
    Tool,
    Custom,
  };

  constexpr EntityType() = default;
  constexpr EntityType(Kind k) : kind_(k) {}  // NOLINT: implicit, like the plain variants
  static EntityType custom(std::string name) {
    EntityType t(Kind::Custom);
    t.custom_ = std::move(name);
    return t;
  }

  Kind kind() const { return kind_; }
  // The custom name; empty unless kind() is Custom.
  const std::string& custom_name() const { return custom_; }

  // "Person" ... "Tool", or Custom("name") with the name quoted.
  std::string debug_string() const;

  friend bool operator==(const EntityType&, const EntityType&) = default;

 private:
  Kind kind_ = Kind::Person;
  std::string custom_;
};

// Kind of a knowledge-graph relation. Custom kinds carry their own name.
class RelationType {
 public:
  enum class Kind : std::uint8_t {
    WorksAt,
    KnowsAbout,
    RelatedTo,
    DependsOn,
    OwnedBy,
    CreatedBy,
    LocatedIn,
    PartOf,
    Uses,
    Produces,
    Custom,
  };

  constexpr RelationType() = default;
  constexpr RelationType(Kind k) : kind_(k) {}  // NOLINT: implicit, like the plain variants
  static RelationType custom(std::string name) {
    RelationType t(Kind::Custom);
    t.custom_ = std::move(name);
    return t;
  }

  Kind kind() const { return kind_; }
  const std::string& custom_name() const { return custom_; }

  // "WorksAt" ... "Produces", or Custom("name") with the name quoted.
  std::string debug_string() const;

  friend bool operator==(const RelationType&, const RelationType&) = default;

 private:
  Kind kind_ = Kind::RelatedTo;
  std::string custom_;
};

// One stored memory as recall returns it.
struct MemoryFragment {
  MemoryId id;
  AgentId agent_id;
  std::string content;
  MemorySource source = MemorySource::Conversation;
  std::string scope;
  float confidence = 1.0f;
  JsonMap metadata;
  base::Timestamp created_at;
  base::Timestamp accessed_at;
  std::uint64_t access_count = 0;
  std::optional<std::vector<float>> embedding;
};

// Restrictions on recall; the default restricts nothing.
struct MemoryFilter {
  std::optional<AgentId> agent_id;
  std::optional<MemorySource> source;
  std::optional<std::string> scope;
  std::optional<float> min_confidence;
  std::optional<base::Timestamp> after;
  std::optional<base::Timestamp> before;
  JsonMap metadata;

  // A filter whose only restriction is the owning agent, as the agent loops recall.
  static MemoryFilter for_agent(const AgentId& id) {
    MemoryFilter f;
    f.agent_id = id;
    return f;
  }
};

struct Entity {
  std::string id;
  EntityType entity_type;
  std::string name;
  JsonMap properties;
  base::Timestamp created_at;
  base::Timestamp updated_at;
};

struct Relation {
  std::string source;  // id or name of the entity it starts from
  RelationType relation;
  std::string target;  // id or name of the entity it points to
  JsonMap properties;
  float confidence = 1.0f;
  base::Timestamp created_at;
};

// A graph query; an absent member matches anything.
struct GraphPattern {
  std::optional<std::string> source;
  std::optional<RelationType> relation;
  std::optional<std::string> target;
  std::uint32_t max_depth = 1;
};

struct GraphMatch {
  Entity source;
  Relation relation;
  Entity target;
};

struct ConsolidationReport {
  std::uint64_t memories_merged = 0;
  std::uint64_t memories_decayed = 0;
  std::uint64_t duration_ms = 0;
};

template <class T>
using MemoryResult = boost::asio::awaitable<std::expected<T, DuskwellError>>;

// The memory interface. Every operation may suspend; implementations must be safe to call
// from many tasks at once and report their own failures (a lost worker included) as a
// DuskwellError rather than throwing.
class Memory {
 public:
  virtual ~Memory() = default;

  // Stores `content` under the agent with confidence 1.0.
  virtual MemoryResult<MemoryId> remember(AgentId agent_id, std::string content, MemorySource source, std::string scope,
                                          JsonMap metadata) = 0;
  // At most `limit` stored memories matching the query, restricted by `filter`.
  virtual MemoryResult<std::vector<MemoryFragment>> recall(std::string query, std::size_t limit,
                                                           std::optional<MemoryFilter> filter) = 0;
  // The stored entity's id.
  virtual MemoryResult<std::string> add_entity(Entity entity) = 0;
  // The new relation's id.
  virtual MemoryResult<std::string> add_relation(Relation relation) = 0;
  virtual MemoryResult<std::vector<GraphMatch>> query_graph(GraphPattern pattern) = 0;
  virtual MemoryResult<ConsolidationReport> consolidate() = 0;
};

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct Codec<kestovan::types::EntityType> {
  static DecodeStatus read(const Value& v, kestovan::types::EntityType& out);
  static Value write(const kestovan::types::EntityType& t, const WriteCtx& ctx);
};

template <>
struct Codec<kestovan::types::RelationType> {
  static DecodeStatus read(const Value& v, kestovan::types::RelationType& out);
  static Value write(const kestovan::types::RelationType& t, const WriteCtx& ctx);
};

}  // namespace kestovan::base
