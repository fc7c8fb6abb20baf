#include "kestovan/extensions/custom_mcp.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::extensions {

namespace {

std::string trimmed(const nlohmann::json& v) {
  return v.is_string() ? std::string(base::utf8::trim(v.get<std::string>())) : std::string();
}

const nlohmann::json* member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool blank(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || base::utf8::trim(it->second).empty();
}

}  // namespace

std::expected<void, std::string> validate_custom_id_slug(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("id is required"));
  if (id.size() >= 64) return std::unexpected(std::string("id must be at most 63 characters"));
  if (id[0] < 'a' || id[0] > 'z') return std::unexpected(std::string("id must start with a lowercase ASCII letter"));
  for (char c : id.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::unexpected(std::string("id may only contain lowercase letters, digits, hyphens, and underscores"));
  return {};
}

std::expected<CustomMcpPayload, FieldErrors> parse_custom_mcp_payload(const nlohmann::json& p) {
  FieldErrors errors;
  CustomMcpPayload out;
  IntegrationTemplate& t = out.tpl;

  const nlohmann::json* id = member(p, "id");
  t.id = id ? trimmed(*id) : std::string();
  if (t.id.empty()) {
    errors["id"] = "Required: unique id (e.g. my-github-tool)";
  } else if (auto slug = validate_custom_id_slug(t.id); !slug) {
    errors["id"] = slug.error();
  } else if (is_bundled_id(t.id)) {
    errors["id"] = "This id is reserved for a built-in integration. Pick another id.";
  }

  const nlohmann::json* name = member(p, "name");
  t.name = name ? trimmed(*name) : std::string();
  if (t.name.empty()) errors["name"] = "Display name is required";

  const nlohmann::json* icon = member(p, "icon");
  t.icon = icon && icon->is_string() ? icon->get<std::string>() : "🔌";
  const nlohmann::json* desc = member(p, "description");
  t.description = desc ? trimmed(*desc) : std::string();
  if (t.description.empty()) t.description = "Custom MCP server (added from the dashboard).";

  const nlohmann::json* tr = member(p, "transport");
  if (!tr || !tr->is_object()) {
    errors["transport"] = "transport object is required (type, command/args or url)";
  } else {
    const nlohmann::json* type_node = member(*tr, "type");
    const std::string type =
        type_node && type_node->is_string() ? base::ascii_lower(type_node->get<std::string>()) : "";
    if (type.empty()) {
      errors["transport.type"] = "transport.type is required (stdio, sse, or http)";
    } else if (type == "stdio") {
      t.transport.kind = McpTransportTemplate::Kind::Stdio;
      const nlohmann::json* cmd = member(*tr, "command");
      t.transport.command = cmd ? trimmed(*cmd) : std::string();
      if (t.transport.command.empty()) errors["transport.command"] = "stdio transport requires non-empty command";
      if (const nlohmann::json* args = member(*tr, "args"); args && args->is_array())
        for (std::size_t i = 0; i < args->size(); ++i) {
          if ((*args)[i].is_string())
            t.transport.args.push_back((*args)[i].get<std::string>());
          else
            errors["transport.args." + std::to_string(i)] = "Each arg must be a string";
        }
    } else if (type == "sse" || type == "http") {
      t.transport.kind = type == "sse" ? McpTransportTemplate::Kind::Sse : McpTransportTemplate::Kind::Http;
      const nlohmann::json* url = member(*tr, "url");
      t.transport.url = url ? trimmed(*url) : std::string();
      if (t.transport.url.empty()) errors["transport.url"] = type + " transport requires non-empty url";
    } else {
      errors["transport.type"] = "unknown transport type '" + type + "' (use stdio, sse, or http)";
    }
  }

  if (const nlohmann::json* env = member(p, "env")) {
    if (!env->is_array()) {
      errors["env"] = "env must be an array of objects";
    } else {
      std::set<std::string> seen;
      for (std::size_t i = 0; i < env->size(); ++i) {
        const nlohmann::json& e = (*env)[i];
        const std::string path = "env." + std::to_string(i);
        if (!e.is_object()) {
          errors[path] = "Each env entry must be an object";
          continue;
        }
        const nlohmann::json* n = member(e, "name");
        const std::string var = n ? trimmed(*n) : std::string();
        if (var.empty()) {
          errors[path + ".name"] = "Environment variable name is required";
          continue;
        }
        if (!seen.insert(var).second) {
          errors[path + ".name"] = "Duplicate environment variable name '" + var + "'";
          continue;
        }
        RequiredEnvVar v;
        v.name = var;
        const nlohmann::json* secret = member(e, "is_secret");
        v.is_secret = secret && secret->is_boolean() ? secret->get<bool>() : true;
        const nlohmann::json* label = member(e, "label");
        v.label = label && label->is_string() ? label->get<std::string>() : var;
        const nlohmann::json* help = member(e, "help");
        v.help = help && help->is_string() ? help->get<std::string>() : "Set this variable for the MCP server process.";
        const nlohmann::json* value = member(e, "value");
        const std::string val = value && value->is_string() ? value->get<std::string>() : std::string();
        (v.is_secret ? out.secret_values : out.plain_values)[var] = val;
        t.required_env.push_back(std::move(v));
      }
    }
  }

  if (const nlohmann::json* headers = member(p, "headers")) {
    if (!headers->is_array()) {
      errors["headers"] = "headers must be an array of strings";
    } else {
      for (std::size_t i = 0; i < headers->size(); ++i) {
        if (!(*headers)[i].is_string()) {
          errors["headers." + std::to_string(i)] = "Each header must be a string (e.g. \"Authorization: Bearer …\")";
          continue;
        }
        std::string h = trimmed((*headers)[i]);
        if (!h.empty()) t.headers.push_back(std::move(h));
      }
    }
  }

  if (const nlohmann::json* timeout = member(p, "timeout_secs"); timeout && !timeout->is_null()) {
    if (timeout->is_number_unsigned() || (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)) {
      const auto secs = timeout->get<std::int64_t>();
      if (secs == 0 || secs > 600)
        errors["timeout_secs"] = "timeout_secs must be between 1 and 600";
      else
        t.timeout_secs = static_cast<std::uint64_t>(secs);
    } else if (!timeout->is_number()) {
      errors["timeout_secs"] = "timeout_secs must be a positive integer or omitted";
    }
  }

  t.category = "devtools";
  t.tags = {"custom"};
  t.setup_instructions.clear();
  t.health_check_interval_secs = 60;
  t.unhealthy_threshold = 3;
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return out;
}

std::expected<void, ExtensionError> validate_user_supplied_keys(const IntegrationTemplate& tpl, std::string_view id,
                                                                const std::map<std::string, std::string>& env,
                                                                const std::map<std::string, std::string>& config) {
  auto declared = [&](const std::string& key) {
    if (key == "allowed_paths") return true;
    for (const auto& v : tpl.required_env)
      if (v.name == key) return true;
    return false;
  };
  for (const auto* m : {&env, &config})
    for (const auto& [key, value] : *m)
      if (!declared(key))
        return std::unexpected(
            ExtensionError::toml("Unknown field '" + key + "' for integration '" + std::string(id) + "'"));
  return {};
}

FieldErrors integration_payload_field_errors(const IntegrationTemplate& tpl, std::string_view id,
                                             const std::map<std::string, std::string>& env,
                                             const std::map<std::string, std::string>& config) {
  FieldErrors out;
  if (auto keys = validate_user_supplied_keys(tpl, id, env, config); !keys) {
    out["_general"] = keys.error().to_string();
    return out;
  }
  for (const auto& v : tpl.required_env) {
    if (v.is_secret) {
      if (blank(env, v.name) && !(id == "google-workspace-mcp" && v.name == "GOOGLE_OAUTH_CLIENT_SECRET"))
        out[v.name] = v.label + " is required";
    } else if (blank(config, v.name) && blank(env, v.name)) {
      out[v.name] = v.label + " is required";
    }
  }
  if (id == "filesystem" && blank(config, "allowed_paths"))
    out["allowed_paths"] = "Enter at least one absolute directory path (comma-separated).";
  return out;
}

}  // namespace kestovan::extensions
