#include "tessik/provider_api/infer_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/siphash.hpp"
#include "kestovan/base/utf8.hpp"

KESTOVAN_INSTANTIATE_RECORD_WRITER(tessik::provider_api::SessionBundleBody);
KESTOVAN_INSTANTIATE_RECORD(tessik::provider_api::InferSessionTurnRequest);
KESTOVAN_INSTANTIATE_RECORD(tessik::provider_api::InferSessionPatchRequest);

namespace tessik::provider_api {

namespace {

// The shortest text that reads back to the same double, in the notation the fingerprint
// fixes: plain from 1e-5 up to (not including) 1e16, whole numbers with ".0", exponent
// notation ("1e16", "1.5e-7") outside that range.
void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0.0) {
    out += "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // The value is 0.<digits> x 10^kk.
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
}

void append_canonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // nlohmann's object is a std::map over std::string: ascending byte order already.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        kestovan::base::append_json_string(out, it.key());
        out += ':';
        append_canonical(out, *it);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      kestovan::base::append_json_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_float:
      append_float(out, v.get<double>());
      break;
    default:
      out += "null";
  }
}

template <class T>
Json optional_value(const std::optional<T>& member) {
  return member ? value_form(*member) : Json(nullptr);
}

// The first name of `names` that is not a tool of the registry.
std::optional<std::string> first_unknown(const std::vector<std::string>& names, const std::set<std::string>& registry) {
  for (const auto& n : names)
    if (!registry.contains(n)) return n;
  return std::nullopt;
}

}  // namespace

StaticBundle StaticBundle::from_request(const InferRequest& r) {
  StaticBundle b;
  b.tenant_id = r.tenant_id;
  b.session = r.session;
  b.model = r.model;
  b.graph_context = r.graph_context;
  b.constraints = r.constraints;
  b.policy = r.policy;
  b.backend_preference = r.backend_preference;
  b.agent_snapshot = r.agent_snapshot;
  b.repair_context = r.repair_context;
  b.planner_context_hints = r.planner_context_hints;
  b.tool_surface = r.tool_surface;
  b.tool_patch_profiles = r.tool_patch_profiles;
  return b;
}

std::string write_create_body(const InferSessionCreateBody& body) {
  return std::visit([](const auto& form) { return base::to_json(form); }, body);
}

std::expected<InferSessionCreateResponse, ReadError> read_session_create_response(std::string_view body) {
  return read_record_text<InferSessionCreateResponse>(body);
}

InferSessionCreateBody infer_session_create_body_from_infer_request(const InferRequest& request) {
  SessionBundleBody body;
  body.static_bundle = StaticBundle::from_request(request);
  if (!body.static_bundle.constraints.tool_contracts.empty())
    body.static_bundle.tool_registry = std::exchange(body.static_bundle.constraints.tool_contracts, {});
  body.messages = request.messages;
  body.request_id = request.request_id;
  return body;
}

std::string canonical_json_text(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// The canonical text is written straight from the request: the members in ascending key
// order, the small records through their value form, the large ones (tool contracts with their
// schemas, the engine's JSON, the profiles) without a copy.
std::string static_fingerprint_text(const InferRequest& r) {
  std::string out;
  out.reserve(4096);
  auto key = [&](std::string_view name, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  auto json_or_null = [&](const std::optional<Json>& v) {
    if (v) {
      append_canonical(out, *v);
    } else {
      out += "null";
    }
  };
  auto record_or_null = [&](const auto& member) { append_canonical(out, optional_value(member)); };
  out += '{';
  key("agent_snapshot", true);
  json_or_null(r.agent_snapshot);
  key("backend_preference");
  append_canonical(out, value_form(r.backend_preference));
  key("constraints");
  out += "{\"grammar\":";
  if (r.constraints.grammar) {
    kestovan::base::append_json_string(out, *r.constraints.grammar);
  } else {
    out += "null";
  }
  out += ",\"json_schema\":";
  json_or_null(r.constraints.json_schema);
  out += ",\"tool_contracts\":[";
  for (std::size_t i = 0; i < r.constraints.tool_contracts.size(); ++i) {
    const auto& contract = r.constraints.tool_contracts[i];
    if (i > 0) out += ',';
    out += "{\"input_schema\":";
    json_or_null(contract.input_schema);
    out += ",\"name\":";
    kestovan::base::append_json_string(out, contract.name);
    out += '}';
  }
  out += "]}";
  key("graph_context");
  record_or_null(r.graph_context);
  key("model");
  append_canonical(out, value_form(r.model));
  key("planner_context_hints");
  record_or_null(r.planner_context_hints);
  key("policy");
  append_canonical(out, value_form(r.policy));
  key("repair_context");
  json_or_null(r.repair_context);
  key("session");
  record_or_null(r.session);
  key("sticky_workflow");
  record_or_null(r.sticky_workflow);
  key("tenant_id");
  if (r.tenant_id) {
    kestovan::base::append_json_string(out, *r.tenant_id);
  } else {
    out += "null";
  }
  key("tool_patch_profiles");
  if (r.tool_patch_profiles) {
    // std::map over std::string: ascending byte order, as the canonical form sorts.
    out += '{';
    bool first = true;
    for (const auto& [name, tools] : *r.tool_patch_profiles) {
      if (!first) out += ',';
      first = false;
      kestovan::base::append_json_string(out, name);
      out += ":[";
      for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i > 0) out += ',';
        kestovan::base::append_json_string(out, tools[i]);
      }
      out += ']';
    }
    out += '}';
  } else {
    out += "null";
  }
  key("tool_surface");
  json_or_null(r.tool_surface);
  out += '}';
  return out;
}

std::string infer_request_static_fingerprint(const InferRequest& request) {
  std::string text = static_fingerprint_text(request);
  text.push_back('\xff');
  return fmt::format("{:016x}", kestovan::base::siphash13(text));
}

std::expected<std::vector<std::string>, ToolPatchError> resolve_tool_patch_allowlist(const InferRequest& request,
                                                                                     const ToolPatch& patch) {
  std::set<std::string> registry;
  for (const auto& c : request.constraints.tool_contracts) registry.insert(c.name);
  auto checked = [&](const std::vector<std::string>& names) -> std::expected<std::vector<std::string>, ToolPatchError> {
    if (auto unknown = first_unknown(names, registry))
      return std::unexpected(ToolPatchError{ToolPatchError::Kind::UnknownTool, *unknown});
    return names;
  };
  if (patch.allowed_tools) return checked(*patch.allowed_tools);
  if (patch.profile_id) {
    const auto& profiles = request.tool_patch_profiles;
    auto it = profiles ? profiles->find(*patch.profile_id) : ToolPatchProfiles::const_iterator{};
    if (!profiles || it == profiles->end())
      return std::unexpected(ToolPatchError{ToolPatchError::Kind::UnknownProfile, *patch.profile_id});
    return checked(it->second);
  }
  std::vector<std::string> out;
  std::set<std::string_view> taken;
  for (const auto& c : request.constraints.tool_contracts) {
    if (!taken.insert(c.name).second) continue;
    if (patch.mode == ToolPatchMode::Deterministic &&
        std::find(DETERMINISTIC_MODE_TOOLS.begin(), DETERMINISTIC_MODE_TOOLS.end(), c.name) ==
            DETERMINISTIC_MODE_TOOLS.end())
      continue;
    out.push_back(c.name);
  }
  return out;
}

}  // namespace tessik::provider_api
