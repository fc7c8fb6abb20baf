#include <toml++/toml.h>

#include <mutex>
#include <sstream>

#include "kestovan/base/file.hpp"
#include "kestovan/extensions/integration.hpp"

namespace kestovan::extensions {

namespace fs = std::filesystem;

namespace {

std::string str_or(const toml::table& t, std::string_view key, std::string fallback = {}) {
  if (auto v = t[key].value<std::string>()) return *v;
  return fallback;
}

std::vector<std::string> str_list(const toml::table& t, std::string_view key) {
  std::vector<std::string> out;
  if (const toml::array* a = t[key].as_array())
    for (const auto& e : *a)
      if (auto s = e.value<std::string>()) out.push_back(*s);
  return out;
}

std::expected<McpTransportTemplate, std::string> read_transport(const toml::table& owner) {
  const toml::table* t = owner["transport"].as_table();
  if (!t) return std::unexpected(std::string("missing field `transport`"));
  auto type = (*t)["type"].value<std::string>();
  if (!type) return std::unexpected(std::string("missing field `type`"));
  McpTransportTemplate out;
  if (*type == "stdio") {
    out.kind = McpTransportTemplate::Kind::Stdio;
    auto command = (*t)["command"].value<std::string>();
    if (!command) return std::unexpected(std::string("missing field `command`"));
    out.command = *command;
    out.args = str_list(*t, "args");
  } else if (*type == "sse" || *type == "http") {
    out.kind = *type == "sse" ? McpTransportTemplate::Kind::Sse : McpTransportTemplate::Kind::Http;
    auto url = (*t)["url"].value<std::string>();
    if (!url) return std::unexpected(std::string("missing field `url`"));
    out.url = *url;
  } else {
    return std::unexpected("unknown variant `" + *type + "`, expected one of `stdio`, `sse`, `http`");
  }
  return out;
}

toml::table write_transport(const McpTransportTemplate& tr) {
  toml::table t;
  switch (tr.kind) {
    case McpTransportTemplate::Kind::Stdio: {
      t.insert("type", "stdio");
      t.insert("command", tr.command);
      toml::array args;
      for (const auto& a : tr.args) args.push_back(a);
      t.insert("args", std::move(args));
      break;
    }
    case McpTransportTemplate::Kind::Sse:
    case McpTransportTemplate::Kind::Http:
      t.insert("type", tr.kind == McpTransportTemplate::Kind::Sse ? "sse" : "http");
      t.insert("url", tr.url);
      break;
  }
  return t;
}

std::expected<IntegrationTemplate, std::string> read_template(const toml::table& t) {
  IntegrationTemplate out;
  auto id = t["id"].value<std::string>();
  if (!id) return std::unexpected(std::string("missing field `id`"));
  out.id = *id;
  out.name = str_or(t, "name", out.id);
  out.description = str_or(t, "description");
  out.category = str_or(t, "category", "devtools");
  out.icon = str_or(t, "icon");
  out.tags = str_list(t, "tags");
  auto transport = read_transport(t);
  if (!transport) return std::unexpected(transport.error());
  out.transport = std::move(*transport);
  if (const toml::array* env = t["required_env"].as_array())
    for (const auto& e : *env) {
      const toml::table* et = e.as_table();
      if (!et) continue;
      RequiredEnvVar v;
      v.name = str_or(*et, "name");
      if (v.name.empty()) return std::unexpected(std::string("missing field `name`"));
      v.label = str_or(*et, "label", v.name);
      v.help = str_or(*et, "help");
      v.get_url = (*et)["get_url"].value<std::string>();
      v.is_secret = (*et)["is_secret"].value_or(true);
      out.required_env.push_back(std::move(v));
    }
  out.setup_instructions = str_or(t, "setup_instructions");
  out.headers = str_list(t, "headers");
  if (auto secs = t["timeout_secs"].value<std::int64_t>(); secs && *secs > 0)
    out.timeout_secs = static_cast<std::uint64_t>(*secs);
  if (const toml::table* h = t["health_check"].as_table()) {
    if (auto v = (*h)["interval_secs"].value<std::int64_t>(); v && *v > 0)
      out.health_check_interval_secs = static_cast<std::uint64_t>(*v);
    if (auto v = (*h)["unhealthy_threshold"].value<std::int64_t>(); v && *v > 0)
      out.unhealthy_threshold = static_cast<std::uint32_t>(*v);
  }
  return out;
}

toml::table write_template(const IntegrationTemplate& tpl) {
  toml::table t;
  t.insert("id", tpl.id);
  t.insert("name", tpl.name);
  t.insert("description", tpl.description);
  t.insert("category", tpl.category);
  t.insert("icon", tpl.icon);
  toml::array tags;
  for (const auto& s : tpl.tags) tags.push_back(s);
  t.insert("tags", std::move(tags));
  t.insert("transport", write_transport(tpl.transport));
  toml::array env;
  for (const auto& v : tpl.required_env) {
    toml::table et;
    et.insert("name", v.name);
    et.insert("label", v.label);
    et.insert("help", v.help);
    if (v.get_url) et.insert("get_url", *v.get_url);
    et.insert("is_secret", v.is_secret);
    env.push_back(std::move(et));
  }
  t.insert("required_env", std::move(env));
  t.insert("setup_instructions", tpl.setup_instructions);
  toml::array headers;
  for (const auto& h : tpl.headers) headers.push_back(h);
  t.insert("headers", std::move(headers));
  if (tpl.timeout_secs) t.insert("timeout_secs", static_cast<std::int64_t>(*tpl.timeout_secs));
  toml::table health;
  health.insert("interval_secs", static_cast<std::int64_t>(tpl.health_check_interval_secs));
  health.insert("unhealthy_threshold", static_cast<std::int64_t>(tpl.unhealthy_threshold));
  t.insert("health_check", std::move(health));
  return t;
}

}  // namespace

IntegrationRegistry::IntegrationRegistry(fs::path home_dir) : file_(std::move(home_dir) / kIntegrationsFile) {}

std::size_t IntegrationRegistry::load_bundled() {
  std::unique_lock lock(mutex_);
  for (const auto& t : bundled_templates()) templates_.insert_or_assign(t.id, t);
  return bundled_templates().size();
}

std::expected<std::size_t, ExtensionError> IntegrationRegistry::load_installed() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) {
    std::unique_lock lock(mutex_);
    for (const auto& [id, t] : custom_) templates_.erase(id);
    custom_.clear();
    installed_.clear();
    return 0;
  }
  auto text = base::read_file(file_);
  if (!text) return std::unexpected(ExtensionError::io(text.error().message()));
  toml::table doc;
  try {
    doc = toml::parse(*text, file_.string());
  } catch (const toml::parse_error& e) {
    return std::unexpected(ExtensionError::toml(std::string(e.description())));
  }
  std::map<std::string, IntegrationTemplate, std::less<>> custom;
  if (const toml::array* list = doc["custom"].as_array())
    for (const auto& node : *list) {
      const toml::table* t = node.as_table();
      if (!t) return std::unexpected(ExtensionError::toml("custom entry is not a table"));
      auto tpl = read_template(*t);
      if (!tpl) return std::unexpected(ExtensionError::toml(tpl.error()));
      custom.insert_or_assign(tpl->id, std::move(*tpl));
    }
  std::map<std::string, InstalledIntegration, std::less<>> installed;
  if (const toml::array* list = doc["installed"].as_array())
    for (const auto& node : *list) {
      const toml::table* t = node.as_table();
      if (!t) return std::unexpected(ExtensionError::toml("installed entry is not a table"));
      InstalledIntegration rec;
      rec.id = str_or(*t, "id");
      if (rec.id.empty()) return std::unexpected(ExtensionError::toml("missing field `id`"));
      auto at = base::Timestamp::parse_rfc3339(str_or(*t, "installed_at"));
      if (!at) return std::unexpected(ExtensionError::toml("invalid `installed_at` of " + rec.id));
      rec.installed_at = *at;
      rec.enabled = (*t)["enabled"].value_or(true);
      rec.oauth_provider = (*t)["oauth_provider"].value<std::string>();
      if (const toml::table* cfg = (*t)["config"].as_table())
        for (const auto& [k, v] : *cfg)
          if (auto s = v.value<std::string>()) rec.config.emplace(std::string(k.str()), *s);
      installed.insert_or_assign(rec.id, std::move(rec));
    }
  std::unique_lock lock(mutex_);
  for (const auto& [id, t] : custom_)
    if (!is_bundled_id(id)) templates_.erase(id);
  for (const auto& [id, t] : custom) templates_.insert_or_assign(id, t);
  custom_ = std::move(custom);
  installed_ = std::move(installed);
  return installed_.size();
}

std::vector<IntegrationTemplate> IntegrationRegistry::list_templates() const {
  std::shared_lock lock(mutex_);
  std::vector<IntegrationTemplate> out;
  for (const auto& [id, t] : templates_) out.push_back(t);
  return out;
}

std::optional<IntegrationTemplate> IntegrationRegistry::get_template(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = templates_.find(id);
  if (it == templates_.end()) return std::nullopt;
  return it->second;
}

std::vector<InstalledIntegration> IntegrationRegistry::list_installed() const {
  std::shared_lock lock(mutex_);
  std::vector<InstalledIntegration> out;
  for (const auto& [id, r] : installed_) out.push_back(r);
  return out;
}

std::optional<InstalledIntegration> IntegrationRegistry::get_installed(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return std::nullopt;
  return it->second;
}

bool IntegrationRegistry::is_installed(std::string_view id) const {
  std::shared_lock lock(mutex_);
  return installed_.contains(id);
}

std::expected<void, ExtensionError> IntegrationRegistry::install(InstalledIntegration record) {
  std::unique_lock lock(mutex_);
  if (!templates_.contains(record.id))
    return std::unexpected(ExtensionError{ExtensionError::Kind::NotFound, record.id});
  if (installed_.contains(record.id))
    return std::unexpected(ExtensionError{ExtensionError::Kind::AlreadyInstalled, record.id});
  const std::string id = record.id;
  installed_.emplace(id, std::move(record));
  if (auto saved = save_locked(); !saved) {
    installed_.erase(id);
    return saved;
  }
  return {};
}

std::expected<void, ExtensionError> IntegrationRegistry::add_custom_template(IntegrationTemplate tpl) {
  std::unique_lock lock(mutex_);
  const std::string id = tpl.id;
  auto old_custom = custom_;
  auto old_templates = templates_;
  templates_.insert_or_assign(id, tpl);
  custom_.insert_or_assign(id, std::move(tpl));
  if (auto saved = save_locked(); !saved) {
    custom_ = std::move(old_custom);
    templates_ = std::move(old_templates);
    return saved;
  }
  return {};
}

std::expected<void, ExtensionError> IntegrationRegistry::uninstall(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto it = installed_.find(id);
  if (it == installed_.end())
    return std::unexpected(ExtensionError{ExtensionError::Kind::NotInstalled, std::string(id)});
  auto old_installed = installed_;
  auto old_custom = custom_;
  auto old_templates = templates_;
  installed_.erase(it);
  if (!is_bundled_id(id)) {
    custom_.erase(std::string(id));
    templates_.erase(std::string(id));
  }
  if (auto saved = save_locked(); !saved) {
    installed_ = std::move(old_installed);
    custom_ = std::move(old_custom);
    templates_ = std::move(old_templates);
    return saved;
  }
  return {};
}

std::expected<void, ExtensionError> IntegrationRegistry::set_enabled(std::string_view id, bool enabled) {
  std::unique_lock lock(mutex_);
  auto it = installed_.find(id);
  if (it == installed_.end())
    return std::unexpected(ExtensionError{ExtensionError::Kind::NotInstalled, std::string(id)});
  const bool was = it->second.enabled;
  it->second.enabled = enabled;
  if (auto saved = save_locked(); !saved) {
    it->second.enabled = was;
    return saved;
  }
  return {};
}

std::expected<void, ExtensionError> IntegrationRegistry::save_locked() const {
  toml::table doc;
  toml::array installed;
  for (const auto& [id, r] : installed_) {
    toml::table t;
    t.insert("id", r.id);
    t.insert("installed_at", r.installed_at.to_rfc3339());
    t.insert("enabled", r.enabled);
    if (r.oauth_provider) t.insert("oauth_provider", *r.oauth_provider);
    toml::table cfg;
    for (const auto& [k, v] : r.config) cfg.insert(k, v);
    t.insert("config", std::move(cfg));
    installed.push_back(std::move(t));
  }
  doc.insert("installed", std::move(installed));
  toml::array custom;
  for (const auto& [id, t] : custom_) custom.push_back(write_template(t));
  doc.insert("custom", std::move(custom));
  std::ostringstream out;
  out << doc << '\n';
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (auto w = base::write_file_atomic(file_, out.str()); !w)
    return std::unexpected(ExtensionError::io(w.error().message()));
  return {};
}

std::vector<types::McpServerConfigEntry> IntegrationRegistry::mcp_server_entries() const {
  std::shared_lock lock(mutex_);
  std::vector<types::McpServerConfigEntry> out;
  for (const auto& [id, rec] : installed_) {
    if (!rec.enabled) continue;
    auto it = templates_.find(id);
    if (it == templates_.end()) continue;
    const IntegrationTemplate& tpl = it->second;
    types::McpServerConfigEntry e;
    e.name = id;
    switch (tpl.transport.kind) {
      case McpTransportTemplate::Kind::Stdio: {
        types::McpStdioTransport s{tpl.transport.command, tpl.transport.args};
        // The filesystem server takes its allowed folders as arguments.
        if (auto paths = rec.config.find("allowed_paths"); paths != rec.config.end()) {
          std::string_view rest = paths->second;
          while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view part = rest.substr(0, comma);
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
            if (!part.empty()) s.args.emplace_back(part);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
          }
        }
        e.transport = std::move(s);
        break;
      }
      case McpTransportTemplate::Kind::Sse:
        e.transport = types::McpSseTransport{tpl.transport.url};
        break;
      case McpTransportTemplate::Kind::Http:
        e.transport = types::McpHttpTransport{tpl.transport.url};
        break;
    }
    for (const auto& v : tpl.required_env) {
      e.env.push_back(v.name);
      // Plain values live in the settings; secret ones come from the vault at connect time.
      if (!v.is_secret)
        if (auto c = rec.config.find(v.name); c != rec.config.end()) e.config_env.emplace(v.name, c->second);
    }
    e.headers = tpl.headers;
    if (tpl.timeout_secs) e.timeout_secs = *tpl.timeout_secs;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kestovan::extensions
