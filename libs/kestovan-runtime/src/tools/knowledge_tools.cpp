// The system's one knowledge graph: typed entities joined by typed, weighted relations. Type
// words are normalised here; storing and matching are the knowledge store's.

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/service_tools.hpp"
#include "kestovan/types/memory.hpp"
#include "tools/service_tool_support.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools {

using boost::asio::awaitable;
using nlohmann::json;
using namespace service_detail;

types::EntityType parse_entity_type(std::string_view word) {
  using K = types::EntityType::Kind;
  std::string t = base::utf8::to_lower(word);
  if (t == "person") return K::Person;
  if (t == "organization" || t == "org") return K::Organization;
  if (t == "project") return K::Project;
  if (t == "concept") return K::Concept;
  if (t == "event") return K::Event;
  if (t == "location") return K::Location;
  if (t == "document" || t == "doc") return K::Document;
  if (t == "tool") return K::Tool;
  return types::EntityType::custom(std::move(t));
}

types::RelationType parse_relation_type(std::string_view word) {
  using K = types::RelationType::Kind;
  std::string t = base::utf8::to_lower(word);
  if (t == "works_at" || t == "worksat") return K::WorksAt;
  if (t == "knows_about" || t == "knowsabout" || t == "knows") return K::KnowsAbout;
  if (t == "related_to" || t == "relatedto" || t == "related") return K::RelatedTo;
  if (t == "depends_on" || t == "dependson" || t == "depends") return K::DependsOn;
  if (t == "owned_by" || t == "ownedby") return K::OwnedBy;
  if (t == "created_by" || t == "createdby") return K::CreatedBy;
  if (t == "located_in" || t == "locatedin") return K::LocatedIn;
  if (t == "part_of" || t == "partof") return K::PartOf;
  if (t == "uses") return K::Uses;
  if (t == "produces") return K::Produces;
  return types::RelationType::custom(std::move(t));
}

namespace {

types::JsonMap knowledge_properties(const json& input) {
  types::JsonMap out;
  if (const json* p = svc_member(input, "properties"); p && p->is_object())
    for (const auto& [k, v] : p->items()) out.emplace(k, v);
  return out;
}

// Confidence as a whole percentage, computed in single precision, ties to even.
std::string confidence_percent(float confidence) {
  const float scaled = confidence * 100.0f;
  return fmt::format("{:.0f}", std::nearbyint(scaled));
}

}  // namespace

awaitable<ToolOutcome> tool_knowledge_add_entity(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto name = svc_text(input, "name");
  if (!name) co_return std::unexpected(svc_missing("name"));
  auto type = svc_text(input, "entity_type");
  if (!type) co_return std::unexpected(svc_missing("entity_type"));
  types::Entity entity;
  entity.entity_type = parse_entity_type(*type);
  entity.name = *name;
  entity.properties = knowledge_properties(input);
  entity.created_at = entity.updated_at = base::Timestamp::now();
  auto id = co_await kernel->knowledge_add_entity(std::move(entity));
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return fmt::format("Entity '{}' added with ID: {}", *name, *id);
}

awaitable<ToolOutcome> tool_knowledge_add_relation(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto source = svc_text(input, "source");
  if (!source) co_return std::unexpected(svc_missing("source"));
  auto relation = svc_text(input, "relation");
  if (!relation) co_return std::unexpected(svc_missing("relation"));
  auto target = svc_text(input, "target");
  if (!target) co_return std::unexpected(svc_missing("target"));
  types::Relation r;
  r.source = *source;
  r.relation = parse_relation_type(*relation);
  r.target = *target;
  r.properties = knowledge_properties(input);
  const json* confidence = svc_member(input, "confidence");
  r.confidence = confidence && confidence->is_number() ? static_cast<float>(confidence->get<double>()) : 1.0f;
  r.created_at = base::Timestamp::now();
  auto id = co_await kernel->knowledge_add_relation(std::move(r));
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return fmt::format("Relation '{}' --[{}]--> '{}' added with ID: {}", *source, *relation, *target, *id);
}

awaitable<ToolOutcome> tool_knowledge_query(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  types::GraphPattern pattern;
  pattern.source = svc_text(input, "source");
  pattern.target = svc_text(input, "target");
  if (auto relation = svc_text(input, "relation")) pattern.relation = parse_relation_type(*relation);
  if (const json* depth = svc_member(input, "max_depth")) {
    if (auto n = detail::non_negative_integer(*depth)) pattern.max_depth = static_cast<std::uint32_t>(*n);
  }
  auto matches = co_await kernel->knowledge_query(std::move(pattern));
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  if (matches->empty()) co_return std::string("No matching knowledge graph entries found.");
  std::string out = fmt::format("Found {} match(es):\n", matches->size());
  for (const auto& m : *matches)
    out += fmt::format("\n  {} ({}) --[{} ({}%)]--> {} ({})", m.source.name, m.source.entity_type.debug_string(),
                       m.relation.relation.debug_string(), confidence_percent(m.relation.confidence), m.target.name,
                       m.target.entity_type.debug_string());
  co_return out;
}

void register_knowledge_tools(ToolRoutingTable& table) {
  table.add("knowledge_add_entity", &route_with_kernel<&tool_knowledge_add_entity>);
  table.add("knowledge_add_relation", &route_with_kernel<&tool_knowledge_add_relation>);
  table.add("knowledge_query", &route_with_kernel<&tool_knowledge_query>);
}

}  // namespace kestovan::runtime::tools
