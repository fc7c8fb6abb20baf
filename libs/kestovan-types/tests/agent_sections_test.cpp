#include "kestovan/types/agent_sections.hpp"

#include <gtest/gtest.h>

#include "kestovan/types/agent_model.hpp"
#include "kestovan/types/agent_resources.hpp"
#include "support/values.hpp"

namespace kestovan::types {
namespace {

using base::Value;

using kestovan::test::read_toml;

TEST(ModelSectionTest, MissingKeysComeFromTheDefaultRecord) {
  ModelConfig only_provider = read_toml<ModelConfig>("provider = \"groq\"");
  ModelConfig expected;
  expected.provider = "groq";
  EXPECT_EQ(only_provider, expected);
  EXPECT_EQ(read_toml<ModelConfig>(""), ModelConfig{});
  EXPECT_EQ(read_toml<ModelConfig>("name = \"llama3\"").model, "llama3");
  EXPECT_FLOAT_EQ(read_toml<ModelConfig>("temperature = 1").temperature, 1.0f);

  ModelRoutingConfig routing = read_toml<ModelRoutingConfig>("simple_threshold = 42");
  ModelRoutingConfig expected_routing;
  expected_routing.simple_threshold = 42;
  EXPECT_EQ(routing, expected_routing);
}

TEST(ModelSectionTest, WrittenForms) {
  ModelConfig m;
  auto toml = base::to_toml(m);
  ASSERT_TRUE(toml);
  EXPECT_EQ(std::count(toml->begin(), toml->end(), '\n'), 5);  // five keys, no optional ones
  Value v = base::to_value(m, base::Format::MsgPack);
  ASSERT_EQ(v.entries.size(), 7u);
  EXPECT_TRUE(v.entries[5].second.is_nil());
  EXPECT_TRUE(v.entries[6].second.is_nil());
  EXPECT_EQ(base::from_msgpack<ModelConfig>(base::to_msgpack(m)).value(), m);

  m.temperature = 0.82f;
  auto toml_temp = base::to_toml(m);
  ASSERT_TRUE(toml_temp);
  EXPECT_NE(toml_temp->find("temperature = 0.82\n"), std::string::npos) << *toml_temp;
  EXPECT_EQ(base::from_toml<ModelConfig>(*toml_temp).value(), m);
  EXPECT_NE(base::to_json(m).find("\"temperature\":0.8199999928474426"), std::string::npos);
  EXPECT_EQ(base::from_msgpack<ModelConfig>(base::to_msgpack(m)).value(), m);

  FallbackModel f{"openai", "gpt-4o", std::nullopt, std::nullopt};
  EXPECT_EQ(base::to_json(f), R"({"provider":"openai","model":"gpt-4o","api_key_env":null,"base_url":null})");
}

TEST(ModelSectionTest, FallbackEntries) {
  auto extra = base::from_toml<FallbackModel>("provider = \"a\"\nmodel = \"b\"\ntemperature = 0.1");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (FallbackModel{"a", "b", std::nullopt, std::nullopt}));

  Value positional = Value::array();
  positional.push(Value::from_string("openai"));
  auto short_array = base::from_value<FallbackModel>(positional);
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 1, expected struct FallbackModel with 4 elements");
  positional.push(Value::from_string("gpt-4o"));
  EXPECT_EQ(base::from_value<FallbackModel>(positional).value().model, "gpt-4o");
}

TEST(ResourceSectionTest, DefaultsAndPartialSections) {
  ResourceQuota q = read_toml<ResourceQuota>("max_llm_tokens_per_hour = 50000");
  ResourceQuota expected;
  expected.max_llm_tokens_per_hour = 50000;
  EXPECT_EQ(q, expected);
  EXPECT_EQ(expected.max_memory_bytes, 256u * 1024 * 1024);
  EXPECT_EQ(expected.max_network_bytes_per_hour, 100u * 1024 * 1024);
  EXPECT_EQ(read_toml<ResourceQuota>(""), ResourceQuota{});

  AutonomousConfig a = read_toml<AutonomousConfig>("quiet_hours = \"23:00-06:00\"");
  EXPECT_EQ(a.quiet_hours, "23:00-06:00");
  EXPECT_EQ(a.max_iterations, 80u);
  EXPECT_EQ(a.max_restarts, 10u);
  EXPECT_EQ(a.heartbeat_interval_secs, 30u);
  EXPECT_FALSE(a.heartbeat_channel);
}

struct Doc {
  ScheduleMode schedule;
  static constexpr auto fields = base::record_fields(base::field("schedule", &Doc::schedule));
};

TEST(ScheduleTest, ReadsEachForm) {
  struct Case {
    const char* toml;
    ScheduleMode expected;
  };
  for (const auto& c : std::vector<Case>{
           {"schedule = \"reactive\"", ScheduleMode::reactive()},
           {"schedule = { continuous = {} }", ScheduleMode::continuous(60)},
           {"[schedule.continuous]\ncheck_interval_secs = 300", ScheduleMode::continuous(300)},
           {"[schedule]\nperiodic = { cron = \"*/5 * * * *\" }", ScheduleMode::periodic("*/5 * * * *")},
           {"[schedule.proactive]\nconditions = [\"inbox_unread > 0\"]", ScheduleMode::proactive({"inbox_unread > 0"})},
       }) {
    auto d = base::from_toml<Doc>(c.toml);
    ASSERT_TRUE(d) << c.toml << ": " << d.error().to_string();
    EXPECT_EQ(d->schedule, c.expected) << c.toml;
  }
}

TEST(ScheduleTest, WrittenFormsRoundTrip) {
  EXPECT_EQ(base::to_value(ScheduleMode::reactive()).text, "reactive");
  for (const auto& s : {ScheduleMode::reactive(), ScheduleMode::periodic("0 9 * * 1-5"),
                        ScheduleMode::proactive({"a", "b"}), ScheduleMode::continuous(15)}) {
    EXPECT_EQ(base::from_msgpack<ScheduleMode>(base::to_msgpack(s)).value(), s) << s.name();
    EXPECT_EQ(base::from_json<ScheduleMode>(base::to_json(s)).value(), s) << s.name();
  }
  Value periodic = base::to_value(ScheduleMode::periodic("@daily"), base::Format::MsgPack);
  ASSERT_EQ(periodic.entries.size(), 1u);
  EXPECT_EQ(periodic.entries[0].first.text, "periodic");
  EXPECT_EQ(periodic.entries[0].second.find("cron")->text, "@daily");

  // Positional variant table without its required field.
  Value empty_positional = Value::map();
  empty_positional.entries.emplace_back(Value::from_string("periodic"), Value::array());
  auto r = base::from_value<ScheduleMode>(empty_positional);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 0, expected struct variant ScheduleMode::Periodic with 1 elements");
}

TEST(CapabilitySectionTest, ListsAreLenientBooleansStrict) {
  ManifestCapabilities only_tools = read_toml<ManifestCapabilities>("tools = [\"file_read\", \"web_fetch\"]");
  ManifestCapabilities expected;
  expected.tools = {"file_read", "web_fetch"};
  EXPECT_EQ(only_tools, expected);
  EXPECT_EQ(read_toml<ManifestCapabilities>("network = \"*\"\nmemory_read = { a = 1 }"), ManifestCapabilities{});
  EXPECT_EQ(read_toml<ManifestCapabilities>("unknown = [1]"), ManifestCapabilities{});
  EXPECT_TRUE(read_toml<ManifestCapabilities>("agent_spawn = true").agent_spawn);

  Value positional = Value::array();
  positional.push(Value::from_string("*"));  // lenient here too
  positional.push(Value::array());
  auto p = base::from_value<ManifestCapabilities>(positional);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->network.empty());
}

TEST(CapabilitySectionTest, ToolMissionAndTerminal) {
  auto empty_tool = base::from_toml<ToolConfig>("");
  ASSERT_FALSE(empty_tool);
  EXPECT_EQ(empty_tool.error().message, "missing field `params`");
  auto no_params = base::from_value<ToolConfig>(Value::array());
  ASSERT_FALSE(no_params);
  EXPECT_EQ(no_params.error().message, "invalid length 0, expected struct ToolConfig with 1 elements");

  ToolConfig t = read_toml<ToolConfig>("[params]\nlimit = 3\nnested = { list = [1, \"two\"] }");
  EXPECT_EQ(t.params.at("nested"), (nlohmann::json{{"list", {1, "two"}}}));
  EXPECT_EQ(base::from_msgpack<ToolConfig>(base::to_msgpack(t)).value(), t);

  EXPECT_FALSE(read_toml<MissionManifestConfig>("").enabled);
  TerminalManifestConfig term = read_toml<TerminalManifestConfig>("");
  EXPECT_FALSE(term.enabled || term.mode);
  Value v = base::to_value(term, base::Format::MsgPack);
  ASSERT_EQ(v.entries.size(), 2u);
  EXPECT_TRUE(v.entries[0].second.is_nil() && v.entries[1].second.is_nil());
}

}  // namespace
}  // namespace kestovan::types
