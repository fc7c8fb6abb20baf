#include "kestovan/extensions/custom_mcp.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestovan::extensions {
namespace {

using nlohmann::json;

TEST(CustomMcpPayload, AGoodPayloadSplitsSecretAndPlainValues) {
  auto ok = parse_custom_mcp_payload(json::parse(R"({
    "id": " tracker ", "name": " Tracker ", "description": "  ",
    "transport": {"type": "STDIO", "command": " node ", "args": ["srv.js", "--x"]},
    "env": [{"name": "TOKEN", "value": " s3cret "}, {"name": "ORG", "is_secret": false, "value": "acme", "label": "Org"}],
    "headers": [" X-A: 1 ", "  "], "timeout_secs": 45})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tpl.id, "tracker");
  EXPECT_EQ(ok->tpl.icon, "🔌");
  EXPECT_EQ(ok->tpl.description, "Custom MCP server (added from the dashboard).");
  EXPECT_EQ(ok->tpl.transport.command, "node");
  EXPECT_EQ(ok->tpl.transport.args, (std::vector<std::string>{"srv.js", "--x"}));
  EXPECT_EQ(ok->tpl.headers, std::vector<std::string>{"X-A: 1"});
  EXPECT_EQ(ok->tpl.timeout_secs, 45u);
  EXPECT_EQ(ok->tpl.tags, std::vector<std::string>{"custom"});
  EXPECT_EQ(ok->secret_values, (std::map<std::string, std::string>{{"TOKEN", " s3cret "}}));
  EXPECT_EQ(ok->plain_values, (std::map<std::string, std::string>{{"ORG", "acme"}}));
  EXPECT_EQ(ok->tpl.required_env[0].help, "Set this variable for the MCP server process.");
  EXPECT_EQ(ok->tpl.required_env[1].label, "Org");
  auto ignored = parse_custom_mcp_payload(
      json::parse(R"({"id":"a","name":"A","transport":{"type":"http","url":"u"},"timeout_secs":-3})"));
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->tpl.timeout_secs);
}

TEST(CustomMcpPayload, EveryProblemIsReportedUnderItsPath) {
  struct Case {
    const char* payload;
    FieldErrors errors;
  } cases[] = {
      {R"({})",
       {{"id", "Required: unique id (e.g. my-github-tool)"},
        {"name", "Display name is required"},
        {"transport", "transport object is required (type, command/args or url)"}}},
      {R"({"id":"9x","name":"n","transport":{"type":""}})",
       {{"id", "id must start with a lowercase ASCII letter"},
        {"transport.type", "transport.type is required (stdio, sse, or http)"}}},
      {R"({"id":"filesystem","name":"n","transport":{"type":"ws"}})",
       {{"id", "This id is reserved for a built-in integration. Pick another id."},
        {"transport.type", "unknown transport type 'ws' (use stdio, sse, or http)"}}},
      {R"({"id":"a.b","name":"n","transport":{"type":"stdio","command":" ","args":["ok",3]}})",
       {{"id", "id may only contain lowercase letters, digits, hyphens, and underscores"},
        {"transport.command", "stdio transport requires non-empty command"},
        {"transport.args.1", "Each arg must be a string"}}},
      {R"({"id":"a","name":"n","transport":{"type":"sse"},"env":{},"headers":"x","timeout_secs":0})",
       {{"transport.url", "sse transport requires non-empty url"},
        {"env", "env must be an array of objects"},
        {"headers", "headers must be an array of strings"},
        {"timeout_secs", "timeout_secs must be between 1 and 600"}}},
      {R"({"id":"a","name":"n","transport":{"type":"http","url":"u"},"env":[1,{"name":" "},{"name":"A"},{"name":"A"}],
           "headers":[7],"timeout_secs":"10"})",
       {{"env.0", "Each env entry must be an object"},
        {"env.1.name", "Environment variable name is required"},
        {"env.3.name", "Duplicate environment variable name 'A'"},
        {"headers.0", "Each header must be a string (e.g. \"Authorization: Bearer …\")"},
        {"timeout_secs", "timeout_secs must be a positive integer or omitted"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_custom_mcp_payload(json::parse(c.payload));
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.errors) << c.payload;
  }
  EXPECT_EQ(validate_custom_id_slug(std::string(64, 'a')).error(), "id must be at most 63 characters");
  EXPECT_TRUE(validate_custom_id_slug(std::string(63, 'a')));
}

TEST(IntegrationPayload, KeysAndRequiredValues) {
  IntegrationTemplate t;
  t.required_env = {{"TOKEN", "Token", "", {}, true}, {"ORG", "Org", "", {}, false}};
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(integration_payload_field_errors(t, "x", {{"NOPE", "1"}}, {}),
            (FieldErrors{{"_general", "TOML parse error: Unknown field 'NOPE' for integration 'x'"}}));
  EXPECT_EQ(integration_payload_field_errors(t, "x", {{"TOKEN", "  "}}, {}),
            (FieldErrors{{"TOKEN", "Token is required"}, {"ORG", "Org is required"}}));
  EXPECT_TRUE(integration_payload_field_errors(t, "x", {{"TOKEN", "t"}, {"ORG", "o"}}, Map{}).empty());
  EXPECT_TRUE(
      integration_payload_field_errors(t, "x", {{"TOKEN", "t"}}, {{"ORG", "o"}, {"allowed_paths", "/a"}}).empty());
  IntegrationTemplate fs_tpl;
  EXPECT_EQ(integration_payload_field_errors(fs_tpl, "filesystem", {}, {}),
            (FieldErrors{{"allowed_paths", "Enter at least one absolute directory path (comma-separated)."}}));
  IntegrationTemplate google;
  google.required_env = {{"GOOGLE_OAUTH_CLIENT_SECRET", "Secret", "", {}, true}};
  EXPECT_TRUE(integration_payload_field_errors(google, "google-workspace-mcp", {}, {}).empty());
}

}  // namespace
}  // namespace kestovan::extensions
