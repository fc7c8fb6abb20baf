// The built-in integration catalogue. Package runners are given exact versions so that an
// install runs the code that was reviewed, not whatever was published last.

#include <algorithm>

#include "kestovan/extensions/integration.hpp"

namespace kestovan::extensions {

namespace {

IntegrationTemplate npx_template(std::string id, std::string name, std::string description, std::string category,
                                 std::string icon, std::string package, std::vector<RequiredEnvVar> env) {
  IntegrationTemplate t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.description = std::move(description);
  t.category = std::move(category);
  t.icon = std::move(icon);
  t.transport.kind = McpTransportTemplate::Kind::Stdio;
  t.transport.command = "npx";
  t.transport.args = {"-y", std::move(package)};
  t.required_env = std::move(env);
  return t;
}

std::vector<IntegrationTemplate> make_catalogue() {
  std::vector<IntegrationTemplate> out;
  out.push_back(npx_template("filesystem", "Filesystem", "Read and write files in the folders you allow.", "devtools",
                             "📁", "@modelcontextprotocol/server-filesystem@2026.8.31", {}));
  out.back().setup_instructions = "Enter the absolute folders the server may use, separated by commas.";
  out.push_back(
      npx_template("github", "GitHub", "Issues, pull requests and repositories on GitHub.", "devtools", "🐙",
                   "@modelcontextprotocol/server-github@2025.4.8",
                   {{"GITHUB_PERSONAL_ACCESS_TOKEN", "Personal access token",
                     "A token with the scopes the agent needs.", "https://github.com/settings/tokens", true}}));
  out.push_back(npx_template("memory", "Memory", "A knowledge graph the agent keeps between sessions.", "data", "🧠",
                             "@modelcontextprotocol/server-memory@2026.8.31", {}));
  out.push_back(npx_template("brave-search", "Brave Search", "Web and local search through the Brave Search API.", "ai",
                             "🔎", "@modelcontextprotocol/server-brave-search@0.6.2",
                             {{"BRAVE_API_KEY", "API key", "The key of your Brave Search API subscription.",
                               "https://brave.com/search/api/", true}}));
  {
    IntegrationTemplate fetch;
    fetch.id = "fetch";
    fetch.name = "Fetch";
    fetch.description = "Fetches web pages and turns them into Markdown.";
    fetch.category = "ai";
    fetch.icon = "🌐";
    fetch.transport.command = "uvx";
    fetch.transport.args = {"mcp-server-fetch==2025.4.7"};
    out.push_back(std::move(fetch));
  }
  std::ranges::sort(out, {}, &IntegrationTemplate::id);
  return out;
}

}  // namespace

const std::vector<IntegrationTemplate>& bundled_templates() {
  static const std::vector<IntegrationTemplate> catalogue = make_catalogue();
  return catalogue;
}

bool is_bundled_id(std::string_view id) {
  return std::ranges::any_of(bundled_templates(), [&](const IntegrationTemplate& t) { return t.id == id; });
}

std::string_view category_display(std::string_view category) {
  if (category == "devtools") return "Dev Tools";
  if (category == "productivity") return "Productivity";
  if (category == "communication") return "Communication";
  if (category == "data") return "Data";
  if (category == "cloud") return "Cloud";
  if (category == "ai") return "AI & Search";
  return category;
}

}  // namespace kestovan::extensions
