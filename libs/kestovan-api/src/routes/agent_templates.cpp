#include "routes/agent_templates.hpp"

#include <array>
#include <utility>

#include "api_log.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTemplatePath = "/api/templates/:name";

constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTemplateCategories = {{
    {"recruiter", "Business"},         {"social-media", "Business"},
    {"legal-assistant", "Business"},   {"email-assistant", "Business"},
    {"sales-assistant", "Business"},   {"customer-support", "Business"},
    {"meeting-assistant", "Business"}, {"coder", "Development"},
    {"debugger", "Development"},       {"architect", "Development"},
    {"code-reviewer", "Development"},  {"test-engineer", "Development"},
    {"data-scientist", "Development"}, {"security-auditor", "Development"},
    {"devops-lead", "Development"},    {"ops", "Operations"},
    {"planner", "Operations"},         {"writer", "Writing"},
    {"doc-writer", "Writing"},         {"analyst", "Research"},
    {"researcher", "Research"},
}};

constexpr std::array<types::ToolProfile, 6> kListedProfiles = {
    types::ToolProfile::Minimal,   types::ToolProfile::Coding,     types::ToolProfile::Research,
    types::ToolProfile::Messaging, types::ToolProfile::Automation, types::ToolProfile::Full};

fs::path templates_dir() { return types::duskwell_home_dir() / "agents"; }

// The file as UTF-8 text, or the reason it cannot be read as such.
std::expected<std::string, std::string> read_template_text(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!base::utf8::is_valid(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// One path component that names a folder of its own: nothing that climbs or descends.
bool plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string_view get_template_category(std::string_view name) {
  for (const auto& [n, category] : kTemplateCategories)
    if (n == name) return category;
  return "General";
}

asio::awaitable<Response> list_templates(AppStatePtr, Request&) {
  Json templates = Json::array();
  std::error_code ec;
  fs::directory_iterator it(templates_dir(), ec);
  // Entries that cannot be read only shorten the list.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    const fs::path toml = it->path() / "agent.toml";
    if (!fs::exists(toml, entry_ec) || entry_ec) continue;
    std::string name = base::utf8::sanitize(it->path().filename().string());
    std::string text, description;
    if (auto read = read_template_text(toml)) {
      text = std::move(*read);
      if (auto manifest = base::from_toml<types::AgentManifest>(text)) description = manifest->description;
    }
    templates.push_back(Json{{"category", get_template_category(name)},
                             {"description", std::move(description)},
                             {"manifest_toml", std::move(text)},
                             {"name", std::move(name)}});
  }
  const auto total = templates.size();
  co_return json_reply(200, Json{{"templates", std::move(templates)}, {"total", total}});
}

asio::awaitable<Response> get_template(AppStatePtr, Request& req) {
  const std::string name = path_param(req, "name");
  const auto rid = req.request_id_or();
  auto not_found = [&] {
    return api_json_error(404, rid, kTemplatePath, "Template not found",
                          "No template directory for '" + name + "' (missing agent.toml).",
                          "Use GET /api/templates to list available templates.");
  };
  if (!plain_folder_name(name)) co_return not_found();
  const fs::path toml = templates_dir() / name / "agent.toml";
  std::error_code ec;
  if (!fs::exists(fs::status(toml, ec))) co_return not_found();
  auto text = read_template_text(toml);
  if (!text) {
    api_log()->warn("Failed to read template '{}': {}", name, text.error());
    co_return api_json_error(500, rid, kTemplatePath, "Failed to read template", text.error(),
                             "Check file permissions on the template path.");
  }
  auto manifest = base::from_toml<types::AgentManifest>(*text);
  if (!manifest) {
    auto message = manifest.error().to_string();
    api_log()->warn("Invalid template manifest for '{}': {}", name, message);
    co_return api_json_error(500, rid, kTemplatePath, "Invalid template manifest", message,
                             "Fix agent.toml syntax or choose another template.");
  }
  const auto& m = *manifest;
  Json summary{{"capabilities", {{"network", m.capabilities.network}, {"tools", m.capabilities.tools}}},
               {"description", m.description},
               {"model", {{"model", m.model.model}, {"provider", m.model.provider}}},
               {"module", m.module},
               {"name", m.name},
               {"tags", m.tags}};
  co_return json_reply(200,
                       Json{{"manifest", std::move(summary)}, {"manifest_toml", std::move(*text)}, {"name", name}});
}

asio::awaitable<Response> list_profiles(AppStatePtr, Request&) {
  Json profiles = Json::array();
  for (auto p : kListedProfiles)
    profiles.push_back(Json{{"name", base::enum_to_string(p)}, {"tools", types::profile_tools(p)}});
  co_return json_reply(200, profiles);
}

}  // namespace kestovan::api::routes
