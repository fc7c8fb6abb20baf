#include "kestovan/types/config/service_sections.hpp"

#include <gtest/gtest.h>

#include "support/values.hpp"

namespace kestovan::types {
namespace {

using kestovan::test::read_toml;

TEST(ServiceSectionsTest, EmptyTablesGiveDefaults) {
  EXPECT_EQ(read_toml<MemoryConfig>(""), MemoryConfig{});
  EXPECT_EQ(MemoryConfig{}.shard_mode, "single");
  EXPECT_EQ(read_toml<A2aConfig>(""), (A2aConfig{false, "/a2a", {}}));
  EXPECT_EQ(read_toml<WebhookTriggerConfig>(""), (WebhookTriggerConfig{false, "DUSKWELL_WEBHOOK_TOKEN", 65536, 30}));
  EXPECT_EQ(read_toml<ReloadConfig>("debounce_ms = 10"), (ReloadConfig{ReloadMode::Hybrid, 10}));
  EXPECT_EQ(read_toml<AutoReplyConfig>("").suppress_patterns, (std::vector<std::string>{"/stop", "/pause"}));
  EXPECT_EQ(read_toml<NetworkConfig>("").listen_addresses, (std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"}));

  BudgetConfig b = read_toml<BudgetConfig>("max_daily_usd = 2.0\nunknown_limit = 9");
  EXPECT_DOUBLE_EQ(b.max_daily_usd, 2.0);
  EXPECT_DOUBLE_EQ(b.alert_threshold, 0.8);

  FallbackProviderConfig f = read_toml<FallbackProviderConfig>("provider = \"p\"\nmodel = \"m\"");
  EXPECT_EQ(f.api_key_env, "");
  EXPECT_FALSE(f.base_url);
}

TEST(ServiceSectionsTest, PositionalFormFillsFieldsInOrder) {
  auto v = base::parse_toml("v = [\"hot\", 7]");
  ASSERT_TRUE(v);
  auto rc = base::from_value<ReloadConfig>(*v->find("v"));
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, (ReloadConfig{ReloadMode::Hot, 7}));

  auto surplus = base::parse_toml("v = [\"hot\", 7, 1]");
  auto bad = base::from_value<ReloadConfig>(*surplus->find("v"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid length 3, expected fewer elements in array");
}

TEST(ServiceSectionsTest, McpServerDefaultsAndTransports) {
  McpServerConfigEntry e =
      read_toml<McpServerConfigEntry>("name = \"fs\"\ntransport = { type = \"stdio\", command = \"c\" }");
  EXPECT_EQ(e.transport, McpTransportEntry(McpStdioTransport{"c", {}}));
  EXPECT_EQ(e.timeout_secs, 30u);
  EXPECT_EQ(e.max_tool_response_bytes, 4194304u);
  EXPECT_EQ(e.max_idle_secs, 0u);
  EXPECT_EQ(e.max_server_lifetime_secs, 0u);

  EXPECT_EQ(
      read_toml<McpServerConfigEntry>("name = \"s\"\ntransport = { type = \"sse\", url = \"u\", extra = 1 }").transport,
      McpTransportEntry(McpSseTransport{"u"}));
}

TEST(ServiceSectionsTest, JsonFormsListEveryFieldInOrder) {
  MemoryConfig mem;
  mem.decay_rate = 0.5f;  // exact in every float width
  EXPECT_EQ(base::to_json(mem),
            R"({"sqlite_path":null,"embedding_model":"all-MiniLM-L6-v2","consolidation_threshold":10000,)"
            R"("decay_rate":0.5,"embedding_provider":null,"embedding_api_key_env":null,)"
            R"("consolidation_interval_hours":24,"backend":"sqlite","http_url":null,"http_token_env":null,)"
            R"("max_connections":16,"acquire_timeout_ms":30000,"busy_timeout_ms":5000,"shard_mode":"single"})");

  McpServerConfigEntry e{.name = "fs", .transport = McpStdioTransport{"run", {"-v"}}};
  e.config_env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(base::to_json(e),
            R"({"name":"fs","transport":{"type":"stdio","command":"run","args":["-v"]},"timeout_secs":30,)"
            R"("env":[],"config_env":{"A":"1","B":"2"},"headers":[],"max_tool_response_bytes":4194304,)"
            R"("max_idle_secs":0,"max_server_lifetime_secs":0})");
  EXPECT_EQ(base::to_json(McpTransportEntry(McpHttpTransport{"http://h"})), R"({"type":"http","url":"http://h"})");

  EXPECT_EQ(base::to_json(A2aConfig{true, "/x", {{"n", "u"}}}),
            R"({"enabled":true,"listen_path":"/x","external_agents":[{"name":"n","url":"u"}]})");
  EXPECT_EQ(base::to_json(VaultConfig{}), R"({"enabled":true,"path":null})");
  EXPECT_EQ(
      base::to_json(WebhookTriggerConfig{}),
      R"({"enabled":false,"token_env":"DUSKWELL_WEBHOOK_TOKEN","max_payload_bytes":65536,"rate_limit_per_minute":30})");
}

}  // namespace
}  // namespace kestovan::types
