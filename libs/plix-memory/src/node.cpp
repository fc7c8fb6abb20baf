#include "plix/memory/node.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "kestovan/base/time.hpp"

namespace plix::memory {

namespace {

// What a node is read into before it becomes a PlixMemoryNode: everything but the identity
// and the payload may be missing or null.
struct PlixMemoryNodeWire {
  base::Uuid id;
  std::optional<MemoryCategory> memory_category;
  std::optional<float> importance_score;
  std::optional<std::string> agent_id;
  std::optional<std::string> project_id;
  PlixNodeType node_type;
  std::vector<PlixEdge> edges;
  std::optional<nlohmann::json> plugin_data;
  static constexpr std::string_view record_name = "PlixMemoryNodeWire";
  static constexpr auto fields = base::record_fields(
      base::field("id", &PlixMemoryNodeWire::id).required().reader(&base::read_uuid_text),
      base::field("memory_category", &PlixMemoryNodeWire::memory_category),
      base::field("importance_score", &PlixMemoryNodeWire::importance_score).reader(&base::read_opt_finite_f32),
      base::field("agent_id", &PlixMemoryNodeWire::agent_id),
      base::field("project_id", &PlixMemoryNodeWire::project_id),
      base::field("node_type", &PlixMemoryNodeWire::node_type).required(),
      base::field("edges", &PlixMemoryNodeWire::edges), base::field("plugin_data", &PlixMemoryNodeWire::plugin_data));
};

// Unicode white space, as UTF-8 sequences, besides the ASCII ones.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

std::string trim_unicode(std::string_view s) {
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return std::string(s);
}

PlixMemoryNode from_wire(PlixMemoryNodeWire&& w) {
  PlixMemoryNode n;
  n.id = w.id;
  n.memory_category = w.memory_category ? *w.memory_category : category_of(w.node_type);
  n.importance_score = w.importance_score.value_or(0.5F);
  n.agent_id = w.agent_id ? std::move(*w.agent_id) : std::string();
  if (w.project_id) {
    std::string trimmed = trim_unicode(*w.project_id);
    if (!trimmed.empty()) n.project_id = std::move(trimmed);
  }
  n.node_type = std::move(w.node_type);
  n.edges = std::move(w.edges);
  n.plugin_data = std::move(w.plugin_data);
  return n;
}

// The first float the reader requires as a number that is not finite; empty when none.
std::string nonfinite_required_float(const PlixNodeType& t) {
  auto bad = [](float f) { return !std::isfinite(f); };
  if (const auto* s = t.get_if<SemanticNode>()) {
    if (bad(s->confidence)) return "confidence";
  } else if (const auto* p = t.get_if<ProceduralNode>()) {
    if (bad(p->success_rate)) return "success_rate";
  } else if (const auto* pe = t.get_if<PersonaNode>()) {
    if (bad(pe->strength)) return "strength";
    if (bad(pe->strength_floor)) return "strength_floor";
    if (bad(pe->relevance_score)) return "relevance_score";
    for (const auto& e : pe->evolution_log)
      if (bad(e.delta)) return "evolution_log.delta";
    for (const auto& [axis, score] : pe->axis_scores)
      if (bad(score)) return "axis_scores." + axis;
  }
  return {};
}

PlixMemoryNode with_payload(PlixNodeType payload) {
  PlixMemoryNode n;
  n.id = base::Uuid::v4();
  n.memory_category = category_of(payload);
  n.node_type = std::move(payload);
  return n;
}

std::int64_t now_seconds() { return base::Timestamp::now().unix_seconds(); }

PlixMemoryNode failure_node(FailureNode f) {
  f.recorded_at = now_seconds();
  return with_payload(FailurePayload{std::move(f)});
}

}  // namespace

bool operator==(const ExtensionNode& a, const ExtensionNode& b) {
  return a.kind == b.kind && a.schema_version == b.schema_version && a.payload == b.payload;
}

bool operator==(const PlixMemoryNode& a, const PlixMemoryNode& b) {
  return a.id == b.id && a.memory_category == b.memory_category &&
         (a.importance_score == b.importance_score ||
          (std::isnan(a.importance_score) && std::isnan(b.importance_score))) &&
         a.agent_id == b.agent_id && a.project_id == b.project_id && a.node_type == b.node_type && a.edges == b.edges &&
         a.plugin_data == b.plugin_data;
}

std::string persona_layer_name(PersonaLayer layer) { return base::camel_case(base::enum_to_string(layer)); }
std::string persona_source_name(PersonaSource source) { return base::camel_case(base::enum_to_string(source)); }

base::Value write_axis_scores(const std::unordered_map<std::string, float>& m, const base::WriteCtx& ctx) {
  base::Value out = base::Value::map();
  for (const auto& [k, f] : m) out.entries.emplace_back(base::Value::from_string(k), base::write_f32_shortest(f, ctx));
  return out;
}

base::DecodeStatus read_axis_scores(const base::Value& v, std::unordered_map<std::string, float>& out) {
  if (v.kind != base::ValueKind::Map) return std::unexpected(base::invalid_type(v, "a map"));
  std::unordered_map<std::string, float> result;
  for (const auto& [k, val] : v.entries) {
    std::string key;
    if (auto r = base::Codec<std::string>::read(k, key); !r) return r;
    float f = 0;
    if (auto r = base::read_finite_f32(val, f); !r) return std::unexpected(std::move(r.error()).under(key));
    result.insert_or_assign(std::move(key), f);
  }
  out = std::move(result);
  return {};
}

base::DecodeStatus deserialize_updated_at(const base::Value& v, std::int64_t& out) {
  using base::ValueKind;
  constexpr std::string_view expected = "unix timestamp or RFC3339 string";
  switch (v.kind) {
    case ValueKind::Int:
      out = v.int_value;
      return {};
    case ValueKind::UInt:
      if (v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(std::move(base::custom_error("out of range integral type conversion attempted")).at(v));
      out = static_cast<std::int64_t>(v.uint_value);
      return {};
    case ValueKind::String:
      break;
    default:
      return std::unexpected(std::move(base::invalid_type(v, expected)).at(v));
  }
  const std::string& s = v.text;
  // Only the strict date-time shape: a date, T/t/blank, a time and an offset.
  bool shaped = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't' || s[10] == ' ');
  if (shaped) {
    if (auto ts = base::Timestamp::parse_rfc3339(s)) {
      std::int64_t ns = ts->unix_nanos();
      std::int64_t secs = ns / 1'000'000'000;
      if (ns % 1'000'000'000 < 0) --secs;  // floor, also before the epoch
      out = secs;
      return {};
    }
  }
  if (s.empty()) return std::unexpected(std::move(base::custom_error("cannot parse integer from empty string")).at(v));
  std::string_view digits = s;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(std::move(base::custom_error("invalid digit found in string")).at(v));
  std::int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (!negative && value > (max - d) / 10)
      return std::unexpected(std::move(base::custom_error("number too large to fit in target type")).at(v));
    if (negative && value < (min + d) / 10)
      return std::unexpected(std::move(base::custom_error("number too small to fit in target type")).at(v));
    value = negative ? value * 10 - d : value * 10 + d;
  }
  out = value;
  return {};
}

MemoryCategory category_of(const PlixNodeType& node_type) {
  static constexpr std::array<MemoryCategory, std::variant_size_v<PlixNodeType::Variant>> kCategories = {
      MemoryCategory::Episodic,     MemoryCategory::Semantic,   MemoryCategory::Procedural, MemoryCategory::Persona,
      MemoryCategory::RuntimeState, MemoryCategory::Trajectory, MemoryCategory::Failure,    MemoryCategory::Mission,
      MemoryCategory::Feature,      MemoryCategory::Assertion,  MemoryCategory::Handoff,    MemoryCategory::Extension};
  return kCategories[node_type.value.index()];
}

std::expected<std::string, std::string> node_to_json(const PlixMemoryNode& node, int indent) {
  if (auto field = nonfinite_required_float(node.node_type); !field.empty())
    return std::unexpected("node_type." + field + " is not a finite number");
  if (const auto* m = node.node_type.get_if<MissionPayload>())
    if (auto text = contracts::mission_json(m->mission); !text) return std::unexpected(text.error());
  return base::to_json(node, indent);
}

std::expected<PlixMemoryNode, base::DecodeError> node_from_json(std::string_view text) {
  return base::from_json<PlixMemoryNode>(text);
}

std::expected<PlixMemoryNode, base::DecodeError> node_from_json_value(const nlohmann::json& value) {
  return base::from_json_value<PlixMemoryNode>(value);
}

PlixMemoryNode PlixMemoryNode::new_episode(const base::Uuid& turn_id, std::int64_t timestamp,
                                           std::vector<std::string> tool_calls,
                                           std::optional<std::string> delegation_to,
                                           std::optional<nlohmann::json> trace_event) {
  EpisodicNode e;
  e.turn_id = turn_id;
  e.timestamp = timestamp;
  e.tools_invoked = tool_calls;
  e.tool_calls = std::move(tool_calls);
  e.delegation_to = std::move(delegation_to);
  e.trace_event = std::move(trace_event);
  return with_payload(std::move(e));
}

PlixMemoryNode PlixMemoryNode::new_fact(std::string fact, const base::Uuid& source_turn_id, float confidence) {
  SemanticNode s;
  s.fact = std::move(fact);
  s.confidence = confidence;
  s.source_turn_id = source_turn_id;
  return with_payload(std::move(s));
}

PlixMemoryNode PlixMemoryNode::new_pattern(std::string pattern_name, base::Bytes compiled_graph) {
  ProceduralNode p;
  p.pattern_name = std::move(pattern_name);
  p.compiled_graph = std::move(compiled_graph);
  p.patch_version = 1;
  p.prompt_eligible = true;
  return with_payload(std::move(p));
}

PlixMemoryNode PlixMemoryNode::new_procedural_tools(std::string pattern_name, std::vector<std::string> tool_sequence,
                                                    float confidence) {
  // Not-a-number would be written as null and lost; it counts as no confidence at all.
  float clamped = std::isnan(confidence) ? 0.0F : std::clamp(confidence, 0.0F, 1.0F);
  ProceduralNode p;
  p.pattern_name = std::move(pattern_name);
  p.tool_sequence = std::move(tool_sequence);
  p.confidence = clamped;
  p.fitness = clamped;
  p.patch_version = 1;
  p.pattern_observation_count = 1;
  p.prompt_eligible = false;
  return with_payload(std::move(p));
}

PlixMemoryNode PlixMemoryNode::new_persona(std::string trait_name, float strength,
                                           std::vector<base::Uuid> learned_from) {
  PersonaNode p;
  p.trait_name = std::move(trait_name);
  p.strength = strength;
  p.learned_from = std::move(learned_from);
  return with_payload(std::move(p));
}

PlixMemoryNode PlixMemoryNode::new_trajectory(TrajectoryNode trajectory, std::string agent_id) {
  PlixMemoryNode n = with_payload(TrajectoryPayload{std::move(trajectory)});
  n.agent_id = std::move(agent_id);
  return n;
}

PlixMemoryNode PlixMemoryNode::new_loop_guard_failure(std::string_view detail, std::optional<std::string> tool_name,
                                                      std::string message, std::optional<std::string> session_id) {
  FailureNode f;
  f.source = "loop_guard:" + std::string(detail);
  f.tool_name = std::move(tool_name);
  f.message = std::move(message);
  f.session_id = std::move(session_id);
  return failure_node(std::move(f));
}

PlixMemoryNode PlixMemoryNode::new_agent_loop_precheck_failure(std::string_view detail, std::string tool_name,
                                                               std::string message,
                                                               std::optional<std::string> session_id) {
  FailureNode f;
  f.source = "agent_loop:" + std::string(detail);
  f.tool_name = std::move(tool_name);
  f.message = std::move(message);
  f.session_id = std::move(session_id);
  return failure_node(std::move(f));
}

PlixMemoryNode PlixMemoryNode::new_tool_execution_failure_with_source(std::string tool_name, std::string message,
                                                                      std::optional<std::string> session_id,
                                                                      std::optional<std::string> source_namespace,
                                                                      std::optional<std::string> source_tool) {
  FailureNode f;
  f.source = "tool_runner:error";
  f.tool_name = std::move(tool_name);
  f.source_namespace = std::move(source_namespace);
  f.source_tool = std::move(source_tool);
  f.message = std::move(message);
  f.session_id = std::move(session_id);
  return failure_node(std::move(f));
}

PlixMemoryNode PlixMemoryNode::new_plix_runtime_graph_validation_failure(std::string message,
                                                                         std::optional<std::string> session_id) {
  FailureNode f;
  f.source = "plix_runtime:graph_validation";
  f.message = std::move(message);
  f.session_id = std::move(session_id);
  return failure_node(std::move(f));
}

}  // namespace plix::memory

namespace kestovan::base {

// Everything inside a payload is read as buffered content: enumerations take {"name": {}} too.
DecodeStatus Codec<plix::memory::PlixNodeType>::read(const Value& v, plix::memory::PlixNodeType& out) {
  EmptyObjectEnumScope payload;
  return read_tagged(v, out);
}
Value Codec<plix::memory::PlixNodeType>::write(const plix::memory::PlixNodeType& t, const WriteCtx& ctx) {
  return write_tagged(t, ctx);
}

void Codec<plix::memory::PlixNodeType>::emit(ValueWriter& w, const plix::memory::PlixNodeType& t, const WriteCtx& ctx) {
  emit_tagged(w, t, ctx);
}

DecodeStatus Codec<plix::memory::PlixMemoryNode>::read(const Value& v, plix::memory::PlixMemoryNode& out) {
  plix::memory::PlixMemoryNodeWire wire;
  if (auto r = read_record(v, wire); !r) return r;
  out = plix::memory::from_wire(std::move(wire));
  return {};
}

Value Codec<plix::memory::PlixMemoryNode>::write(const plix::memory::PlixMemoryNode& n, const WriteCtx& ctx) {
  return write_record(n, ctx);
}

void Codec<plix::memory::PlixMemoryNode>::emit(ValueWriter& w, const plix::memory::PlixMemoryNode& n,
                                               const WriteCtx& ctx) {
  emit_record(w, n, ctx);
}

}  // namespace kestovan::base
