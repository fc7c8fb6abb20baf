#include "kestovan/types/agent.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kestovan/base/file.hpp"
#include "support/values.hpp"

namespace kestovan::types {
namespace {

using base::Value;

std::string fixture(const std::string& name) {
  return base::read_file(std::filesystem::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / name).value_or("");
}

AgentManifest read_manifest(std::string_view text) { return kestovan::test::read_toml<AgentManifest>(text); }

AgentManifest default_as_read() {
  AgentManifest m;
  m.plix_runtime_engine = false;
  return m;
}

constexpr const char* kFieldNames[28] = {"name",           "version",
                                         "description",    "author",
                                         "module",         "schedule",
                                         "model",          "fallback_models",
                                         "resources",      "priority",
                                         "capabilities",   "profile",
                                         "tools",          "skills",
                                         "mcp_servers",    "metadata",
                                         "tags",           "routing",
                                         "autonomous",     "pinned_model",
                                         "workspace",      "generate_identity_files",
                                         "exec_policy",    "tool_allowlist",
                                         "tool_blocklist", "plix_runtime_engine",
                                         "mission",        "terminal"};

TEST(AgentManifestTest, EmptyDocumentIsTheDefaultWithPlixOff) {
  AgentManifest m = read_manifest("");
  EXPECT_EQ(m, default_as_read());
  EXPECT_FALSE(m.plix_runtime_engine);
  EXPECT_TRUE(AgentManifest{}.plix_runtime_engine);
}

TEST(AgentManifestTest, MinimalFixtureKeepsEveryDefault) {
  AgentManifest m = read_manifest(fixture("minimal_agent.toml"));
  EXPECT_EQ(m.name, "hello-world");
  EXPECT_EQ(m.version, "0.1.0");
  EXPECT_EQ(m.description, "");
  EXPECT_EQ(m.author, "");
  EXPECT_EQ(m.module, "builtin:chat");
  EXPECT_TRUE(m.schedule.is_reactive());
  EXPECT_EQ(m.priority, Priority::Normal);
  EXPECT_FALSE(m.profile);
  EXPECT_TRUE(m.generate_identity_files);
  EXPECT_FALSE(m.plix_runtime_engine);
  EXPECT_EQ(m.model.provider, "anthropic");
  EXPECT_EQ(m.model.model, "claude-haiku-4-5-20251001");
  EXPECT_EQ(m.model.max_tokens, 4096u);
  EXPECT_FLOAT_EQ(m.model.temperature, 0.7f);
  EXPECT_EQ(m.model.system_prompt, "You are a helpful AI agent.");
  EXPECT_EQ(m.resources, ResourceQuota{});
  EXPECT_EQ(m.capabilities, ManifestCapabilities{});
  EXPECT_EQ(m.mission, MissionManifestConfig{});
  EXPECT_EQ(m.terminal, TerminalManifestConfig{});
  EXPECT_FALSE(m.exec_policy || m.routing || m.autonomous || m.pinned_model || m.workspace);

  AgentManifest expected = default_as_read();
  expected.name = "hello-world";
  expected.model.provider = "anthropic";
  expected.model.model = "claude-haiku-4-5-20251001";
  EXPECT_EQ(m, expected);
}

TEST(AgentManifestTest, FullFixtureReadsEverySection) {
  AgentManifest m = read_manifest(fixture("full_agent.toml"));
  EXPECT_EQ(m.name, "research-assistant");
  EXPECT_EQ(m.priority, Priority::High);
  EXPECT_EQ(m.profile, ToolProfile::Research);
  EXPECT_EQ(m.schedule, ScheduleMode::periodic("0 */6 * * *"));
  EXPECT_EQ(m.model.max_tokens, 8192u);
  EXPECT_FLOAT_EQ(m.model.temperature, 0.25f);
  EXPECT_EQ(m.model.api_key_env, "ANTHROPIC_API_KEY");
  ASSERT_EQ(m.fallback_models.size(), 2u);
  EXPECT_EQ(m.fallback_models[0], (FallbackModel{"openai", "gpt-4o-mini", "OPENAI_API_KEY", std::nullopt}));
  EXPECT_EQ(m.fallback_models[1].base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(m.resources.max_llm_tokens_per_hour, 200000u);
  EXPECT_DOUBLE_EQ(m.resources.max_cost_per_day_usd, 5.0);  // an integer reads as a float
  EXPECT_EQ(m.capabilities.network.size(), 2u);
  EXPECT_TRUE(m.capabilities.agent_spawn);
  EXPECT_TRUE(m.capabilities.xwp_discover);
  ASSERT_EQ(m.tools.size(), 2u);
  const auto& search = m.tools.at("web_search").params;
  EXPECT_EQ(search.at("max_results"), 8);
  EXPECT_EQ(search.at("engines"), nlohmann::json::array({"brave", "duckduckgo"}));
  EXPECT_EQ(search.at("filters"), (nlohmann::json{{"safe", true}, {"recency_days", 365}}));
  EXPECT_EQ(m.metadata.at("runtime_max_iterations"), 40);
  EXPECT_EQ(m.metadata.at("owner"), (nlohmann::json{{"name", "Ada"}, {"level", 3}}));
  EXPECT_EQ(m.metadata.at("score"), 0.5);
  ASSERT_TRUE(m.routing);
  EXPECT_EQ(m.routing->complex_model, "claude-opus-4-20250514");
  ASSERT_TRUE(m.autonomous);
  EXPECT_EQ(m.autonomous->heartbeat_channel, "ops-alerts");
  EXPECT_EQ(m.workspace, "/var/lib/kestovan/agents/research-assistant");
  EXPECT_FALSE(m.generate_identity_files);
  ASSERT_TRUE(m.exec_policy);
  EXPECT_EQ(m.exec_policy->mode, ExecSecurityMode::Allowlist);
  EXPECT_EQ(m.exec_policy->safe_bins, default_safe_bins());
  EXPECT_EQ(m.exec_policy->shell_path_guard, ShellPathGuardMode::Warn);
  EXPECT_TRUE(m.plix_runtime_engine);
  EXPECT_TRUE(m.mission.enabled);
  EXPECT_EQ(m.terminal.mode, "operator");
}

TEST(AgentManifestTest, FullFixtureRoundTripsThroughTomlAndMessagePack) {
  AgentManifest m = read_manifest(fixture("full_agent.toml"));

  auto toml = base::to_toml(m);
  ASSERT_TRUE(toml) << toml.error();
  EXPECT_EQ(read_manifest(*toml), m) << *toml;

  base::Bytes blob = base::to_msgpack(m);
  auto tree = base::parse_msgpack(blob);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->entries.size(), 28u);
  for (std::size_t i = 0; i < 28; ++i) {
    EXPECT_EQ(tree->entries[i].first.kind, base::ValueKind::String);
    EXPECT_EQ(tree->entries[i].first.text, kFieldNames[i]);
  }
  auto back = base::from_msgpack<AgentManifest>(blob);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(base::to_msgpack(*back), blob);

  // Metadata values are native MessagePack values, not JSON text.
  const Value* meta = tree->find("metadata");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->find("runtime_max_iterations")->kind, base::ValueKind::UInt);
  EXPECT_EQ(meta->find("score")->kind, base::ValueKind::Float);
  EXPECT_TRUE(meta->find("owner")->is_map());
}

TEST(AgentManifestTest, DefaultRecordEncodesTwentyEightEntriesWithNils) {
  AgentManifest m;
  auto tree = base::parse_msgpack(base::to_msgpack(m));
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->entries.size(), 28u);
  for (const char* key : {"profile", "routing", "autonomous", "pinned_model", "workspace", "exec_policy"})
    EXPECT_TRUE(tree->find(key)->is_nil()) << key;
  EXPECT_TRUE(tree->find("plix_runtime_engine")->boolean);
  EXPECT_EQ(tree->find("schedule")->text, "reactive");
  EXPECT_EQ(tree->find("priority")->text, "Normal");
  EXPECT_TRUE(tree->find("tools")->is_map());
  EXPECT_TRUE(tree->find("skills")->is_array());
  EXPECT_EQ(base::from_msgpack<AgentManifest>(base::to_msgpack(m)).value(), m);

  auto toml = base::to_toml(m);
  ASSERT_TRUE(toml);
  EXPECT_EQ(toml->find("profile"), std::string::npos);
  EXPECT_FALSE(read_manifest(*toml).profile);
}

TEST(AgentManifestTest, PositionalAndIndexedMessagePack) {
  Value five = Value::array();
  for (const char* s : {"pos", "2.0.0", "d", "a", "python:agent.py"}) five.push(Value::from_string(s));
  auto m = base::from_msgpack<AgentManifest>(base::emit_msgpack(five));
  ASSERT_TRUE(m) << m.error().to_string();
  AgentManifest expected = default_as_read();
  expected.name = "pos";
  expected.version = "2.0.0";
  expected.description = "d";
  expected.author = "a";
  expected.module = "python:agent.py";
  EXPECT_EQ(*m, expected);

  // The whole default record in positional form reads back to itself.
  Value full = base::to_value(AgentManifest{}, base::Format::MsgPack);
  Value positional = Value::array();
  for (auto& [k, v] : full.entries) positional.push(v);
  EXPECT_EQ(base::from_msgpack<AgentManifest>(base::emit_msgpack(positional)).value(), AgentManifest{});

  positional.push(Value::nil());
  auto too_long = base::from_msgpack<AgentManifest>(base::emit_msgpack(positional));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message.starts_with("invalid length 29")) << too_long.error().message;

  Value indexed = Value::map();
  indexed.entries.emplace_back(Value::from_uint(0), Value::from_string("by-index"));
  indexed.entries.emplace_back(Value::from_uint(28), Value::from_uint(1));
  indexed.entries.emplace_back(Value::from_uint(300), Value::from_string("x"));
  indexed.entries.emplace_back(Value::from_bytes("version"), Value::from_bytes("9.9"));
  auto by_index = base::from_msgpack<AgentManifest>(base::emit_msgpack(indexed));
  ASSERT_TRUE(by_index) << by_index.error().to_string();
  EXPECT_EQ(by_index->name, "by-index");
  EXPECT_EQ(by_index->version, "9.9");

  for (const Value& bad_key : {Value::nil(), Value::from_bool(true), Value::from_int(-1), Value::from_double(1.0)}) {
    Value weird = Value::map();
    weird.entries.emplace_back(bad_key, Value::from_string("x"));
    auto r = base::from_msgpack<AgentManifest>(base::emit_msgpack(weird));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("invalid type: ")) << r.error().message;
  }

  auto not_a_map = base::from_msgpack<AgentManifest>(base::emit_msgpack(Value::from_string("x")));
  ASSERT_FALSE(not_a_map);
  EXPECT_EQ(not_a_map.error().message, "invalid type: string \"x\", expected struct AgentManifest");
}

TEST(AgentManifestTest, OlderBlobsAndUnknownKeys) {
  // A blob from a release without `mission` and `terminal`, with a key that no longer exists.
  Value old = base::to_value(AgentManifest{}, base::Format::MsgPack);
  std::erase_if(old.entries, [](const auto& e) { return e.first.text == "mission" || e.first.text == "terminal"; });
  old.entries.emplace_back(Value::from_string("retired_field"), Value::from_string("x"));
  auto m = base::from_msgpack<AgentManifest>(base::emit_msgpack(old));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, AgentManifest{});

  AgentManifest skipped = read_manifest("Name = \"capital\"\nextra = { deep = [1, 2] }\n");
  EXPECT_EQ(skipped.name, "unnamed");
  auto toml = base::to_toml(skipped);
  ASSERT_TRUE(toml);
  EXPECT_EQ(toml->find("Name"), std::string::npos);
  EXPECT_EQ(toml->find("extra"), std::string::npos);

  Value dup = Value::map();
  dup.entries.emplace_back(Value::from_string("name"), Value::from_string("a"));
  dup.entries.emplace_back(Value::from_string("name"), Value::from_string("b"));
  auto d = base::from_msgpack<AgentManifest>(base::emit_msgpack(dup));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "duplicate field `name`");
}

TEST(AgentManifestTest, LenientFixtureLoadsLooseShapes) {
  AgentManifest m = read_manifest(fixture("lenient_agent.toml"));
  EXPECT_EQ(m.name, "loose-shapes");
  EXPECT_TRUE(m.tags.empty());  // a string is neither split nor wrapped
  EXPECT_TRUE(m.skills.empty());
  EXPECT_TRUE(m.mcp_servers.empty());
  EXPECT_TRUE(m.tool_allowlist.empty());
  EXPECT_TRUE(m.tool_blocklist.empty());
  EXPECT_TRUE(m.fallback_models.empty());
  EXPECT_TRUE(m.metadata.empty());
  EXPECT_TRUE(m.tools.empty());
  ASSERT_TRUE(m.exec_policy);
  EXPECT_EQ(*m.exec_policy, ExecPolicy{});      // "Allow" is the full mode, everything else default
  EXPECT_TRUE(m.capabilities.network.empty());  // "*" as text grants nothing
  EXPECT_EQ(m.capabilities.tools, (std::vector<std::string>{"file_read", "file_list"}));
  EXPECT_TRUE(m.capabilities.shell.empty());

  // Writing gives the canonical shapes, which read back the same.
  auto toml = base::to_toml(m);
  ASSERT_TRUE(toml);
  EXPECT_EQ(read_manifest(*toml), m);
  EXPECT_NE(toml->find("mode = \"full\""), std::string::npos) << *toml;
}

TEST(AgentManifestTest, StoredPolicyNilReadsAsAbsent) {
  AgentManifest m;
  m.exec_policy = ExecPolicy{};
  Value v = base::to_value(m, base::Format::MsgPack);
  v.find("exec_policy")->kind = base::ValueKind::Nil;
  EXPECT_FALSE(base::from_msgpack<AgentManifest>(base::emit_msgpack(v)).value().exec_policy);
}

struct BadCase {
  const char* toml;
  std::string message;
  const char* path;
};

TEST(AgentManifestTest, BadManifestsFailWithTheReadersTextAndKeyPath) {
  const std::string shorthands =
      "one of `deny`, `none`, `disabled`, `allowlist`, `restricted`, `full`, `allow`, `all`, `unrestricted`";
  const std::vector<BadCase> cases = {
      {"name = 5", "invalid type: integer `5`, expected a string", "name"},
      {"generate_identity_files = \"yes\"", "invalid type: string \"yes\", expected a boolean",
       "generate_identity_files"},
      {"priority = \"high\"", "unknown variant `high`, expected one of `Low`, `Normal`, `High`, `Critical`",
       "priority"},
      {"profile = \"Coding\"",
       "unknown variant `Coding`, expected one of `minimal`, `coding`, `research`, `messaging`, `automation`, "
       "`full`, `custom`",
       "profile"},
      {"[tools.web_search]\nmax_results = 3", "missing field `params`", "tools.web_search"},
      {"[tools.web_search]\nparams = 3", "invalid type: integer `3`, expected a map", "tools.web_search.params"},
      {"[[fallback_models]]\nprovider = \"openai\"", "missing field `model`", "fallback_models[0]"},
      {"[[fallback_models]]\nprovider = \"a\"\nmodel = \"b\"\n[[fallback_models]]\nprovider = \"openai\"\n"
       "name = \"gpt\"",
       "missing field `model`", "fallback_models[1]"},
      {"[[fallback_models]]\napi_key_env = \"K\"", "missing field `provider`", "fallback_models[0]"},
      {"[model]\nmodel = \"a\"\nname = \"b\"", "duplicate field `model`", "model"},
      {"[model]\nmax_tokens = -1", "invalid value: integer `-1`, expected u32", "model.max_tokens"},
      {"[model]\ntemperature = \"hot\"", "invalid type: string \"hot\", expected f32", "model.temperature"},
      {"[routing]\nsimple_threshold = 5000000000", "invalid value: integer `5000000000`, expected u32",
       "routing.simple_threshold"},
      {"[resources]\nmax_tool_calls_per_minute = -1", "invalid value: integer `-1`, expected u32",
       "resources.max_tool_calls_per_minute"},
      {"schedule = \"periodic\"", "invalid type: unit variant, expected struct variant ScheduleMode::Periodic",
       "schedule"},
      {"schedule = \"hourly\"",
       "unknown variant `hourly`, expected one of `reactive`, `periodic`, `proactive`, `continuous`", "schedule"},
      {"[schedule]\nperiodic = {}", "missing field `cron`", "schedule.periodic"},
      {"[schedule]\nproactive = { conditions = [\"cpu > 90\", 4] }", "invalid type: integer `4`, expected a string",
       "schedule.proactive.conditions[1]"},
      {"[schedule]", "wanted exactly 1 element, found 0 elements", "schedule"},
      {"[schedule]\nperiodic = { cron = \"* * * * *\" }\ncontinuous = {}",
       "wanted exactly 1 element, more than 1 element", "schedule"},
      {"[capabilities]\nagent_spawn = \"true\"", "invalid type: string \"true\", expected a boolean",
       "capabilities.agent_spawn"},
      {"[capabilities]\ntools = [\"file_read\", 7]", "invalid type: integer `7`, expected a string",
       "capabilities.tools[1]"},
      {"tags = [\"a\", false]", "invalid type: boolean `false`, expected a string", "tags[1]"},
      {"exec_policy = \"Yes\"", "unknown variant `yes`, expected " + shorthands, "exec_policy"},
      {"exec_policy = 5",
       "invalid type: integer `5`, expected a string shorthand (\"allow\", \"deny\", \"full\", \"allowlist\") or "
       "an ExecPolicy table",
       "exec_policy"},
      {"[exec_policy]\nmode = \"Full\"",
       "unknown variant `Full`, expected one of `deny`, `disabled`, `none`, `allowlist`, `restricted`, `all`, "
       "`allow`, `full`, `unrestricted`",
       "exec_policy.mode"},
      {"[mission]\nenabled = 1", "invalid type: integer `1`, expected a boolean", "mission.enabled"},
      {"[terminal]\nmode = 2", "invalid type: integer `2`, expected a string", "terminal.mode"},
  };
  for (const auto& c : cases) {
    auto m = base::from_toml<AgentManifest>(c.toml);
    ASSERT_FALSE(m) << c.toml;
    EXPECT_EQ(m.error().message, c.message) << c.toml;
    EXPECT_EQ(m.error().key_path(), c.path) << c.toml;
    EXPECT_NE(m.error().to_string().find(" for key `" + std::string(c.path) + "`"), std::string::npos);
  }
}

TEST(AgentManifestTest, MalformedTomlFailsWithoutARecord) {
  for (const char* text : {"name = \"a\"\nname = \"b\"\n", "name = ", "[model\nprovider = 1", "= 3"}) {
    auto m = base::from_toml<AgentManifest>(text);
    ASSERT_FALSE(m) << text;
    EXPECT_FALSE(m.error().message.empty());
  }
  EXPECT_FALSE(base::from_msgpack<AgentManifest>(base::Bytes{0xde, 0x00}));  // truncated map
}

TEST(AgentManifestTest, CopiesAreIndependent) {
  AgentManifest a = read_manifest(fixture("full_agent.toml"));
  AgentManifest b = a;
  b.tools.at("web_search").params["max_results"] = 1;
  b.fallback_models.clear();
  b.exec_policy->safe_bins.push_back("make");
  EXPECT_EQ(a.tools.at("web_search").params.at("max_results"), 8);
  EXPECT_EQ(a.fallback_models.size(), 2u);
  EXPECT_EQ(a.exec_policy->safe_bins.size(), 51u);
}

}  // namespace
}  // namespace kestovan::types
