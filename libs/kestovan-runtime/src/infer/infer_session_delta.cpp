#include "infer/infer_session_delta.hpp"

namespace kestovan::runtime::infer_session_delta {

namespace {

using nlohmann::json;

enum class NumberKind { NotANumber, Unsigned, Negative, Float };

NumberKind number_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::number_unsigned:
      return NumberKind::Unsigned;
    case json::value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
    case json::value_t::number_float:
      return NumberKind::Float;
    default:
      return NumberKind::NotANumber;
  }
}

template <class T>
json tree_of(const std::optional<T>& member) {
  return member ? tpa::value_form(*member) : json(nullptr);
}

}  // namespace

bool json_tree_eq(const json& a, const json& b) {
  const NumberKind ka = number_kind(a), kb = number_kind(b);
  if (ka != NumberKind::NotANumber || kb != NumberKind::NotANumber) {
    if (ka != kb) return false;
    if (ka == NumberKind::Float) return a.get<double>() == b.get<double>();
    if (ka == NumberKind::Negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_tree_eq(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_tree_eq(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::optional<std::string> persist_baseline_json(const tpa::InferRequest& request) {
  tpa::InferRequest copy = request;
  copy.messages.clear();
  return tpa::write_infer_request(copy);
}

std::optional<tpa::InferSessionPatchRequest> try_build_infer_session_patch(std::uint64_t bundle_version,
                                                                           std::optional<std::string> tenant_id,
                                                                           const tpa::InferRequest& b,
                                                                           const tpa::InferRequest& c) {
  if (!json_tree_eq(tree_of(b.session), tree_of(c.session))) return std::nullopt;
  if (!json_value_eq(b.backend_preference, c.backend_preference)) return std::nullopt;
  tpa::InferSessionPatchRequest patch;
  patch.previous_bundle_version = bundle_version;
  patch.tenant_id = std::move(tenant_id);
  bool changed = false;

  if (!json_value_eq(b.constraints, c.constraints)) {
    tpa::Constraints bare_b = b.constraints, bare_c = c.constraints;
    bare_b.tool_contracts.clear();
    bare_c.tool_contracts.clear();
    if (json_value_eq(bare_b, bare_c)) {
      patch.tool_contracts = c.constraints.tool_contracts;
    } else {
      patch.constraints = c.constraints;
    }
    changed = true;
  }
  if (!json_value_eq(b.policy, c.policy)) {
    patch.policy = c.policy;
    changed = true;
  }
  if (!json_value_eq(b.model, c.model)) {
    patch.model = c.model;
    changed = true;
  }
  // A member C has replaces B's; one only B has is cleared.
  auto member = [&](const auto& before, const auto& after, auto& slot, bool& clear) {
    if (json_tree_eq(tree_of(before), tree_of(after))) return;
    if (after) {
      slot = *after;
    } else if (before) {
      clear = true;
    }
    changed = true;
  };
  member(b.graph_context, c.graph_context, patch.graph_context, patch.clear_graph_context);
  member(b.agent_snapshot, c.agent_snapshot, patch.agent_snapshot, patch.clear_agent_snapshot);
  member(b.repair_context, c.repair_context, patch.repair_context, patch.clear_repair_context);
  member(b.planner_context_hints, c.planner_context_hints, patch.planner_context_hints,
         patch.clear_planner_context_hints);
  member(b.tool_surface, c.tool_surface, patch.tool_surface, patch.clear_tool_surface);
  member(b.tool_patch_profiles, c.tool_patch_profiles, patch.tool_patch_profiles, patch.clear_tool_patch_profiles);
  member(b.sticky_workflow, c.sticky_workflow, patch.sticky_workflow, patch.clear_sticky_workflow);
  if (!changed) return std::nullopt;
  return patch;
}

}  // namespace kestovan::runtime::infer_session_delta
