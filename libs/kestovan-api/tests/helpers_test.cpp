// The API's pure helpers: the error reply, environment readers, configuration value
// conversions and the daemon information record.

#include <gtest/gtest.h>

#include "kestovan/api/routes/api_error.hpp"
#include "kestovan/api/routes/config_values.hpp"
#include "kestovan/api/routes/env.hpp"
#include "kestovan/api/server/daemon_info.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::api {
namespace {

using kestovan::test::EnvGuard;

TEST(ApiJsonError, MembersInByteOrderEscapedAndUtf8) {
  auto plain = api_json_error(404, "rid", "/api/agents/:id/session", "Not found", "");
  EXPECT_EQ(plain.status, 404u);
  EXPECT_EQ(plain.headers.entries().size(), 1u);
  EXPECT_EQ(*plain.headers.find("content-type"), "application/json");
  EXPECT_EQ(plain.body, R"({"detail":"","error":"Not found","path":"/api/agents/:id/session","request_id":"rid"})");
  auto hinted = api_json_error(400, "unknown", "/p", "Bad", "a \"q\"\nline — жук 🐞", "try /api/x");
  EXPECT_EQ(hinted.body,
            "{\"detail\":\"a \\\"q\\\"\\nline — жук 🐞\",\"error\":\"Bad\",\"hint\":\"try /api/x\",\"path\":\"/p\","
            "\"request_id\":\"unknown\"}");
  EXPECT_EQ(colon_path("/api/agents/{id}/sessions/by-label/{label}"), "/api/agents/:id/sessions/by-label/:label");
  EXPECT_EQ(colon_path("/api/models/custom/{*id}"), "/api/models/custom/:id");
  EXPECT_EQ(colon_path("/api/health"), "/api/health");
}

TEST(EnvHelpers, FlagsAndDurations) {
  const std::string flag = "KESTOVAN_TEST_FLAG";
  for (auto [value, truthy] : {std::pair{" Yes ", true},
                               {"TRUE", true},
                               {"1", true},
                               {"on", true},
                               {"y", false},
                               {"enabled", false},
                               {"0", false},
                               {"", false}}) {
    EnvGuard g(flag, value);
    EXPECT_EQ(env_flag_truthy(flag), truthy) << "[" << value << "]";
  }
  {
    EnvGuard unset(flag, std::nullopt);
    EXPECT_FALSE(env_flag_truthy(flag));
  }
  const std::string dur = "KESTOVAN_TEST_SECS";
  using std::chrono::seconds;
  for (auto [value, secs] : {std::pair{"30", 30},
                             {"+30", 30},
                             {"0", 60},
                             {" 30", 60},
                             {"30s", 60},
                             {"-5", 60},
                             {"", 60},
                             {"+", 60},
                             {"18446744073709551616", 60}}) {
    EnvGuard g(dur, value);
    EXPECT_EQ(env_duration_secs(dur, seconds(60)), seconds(secs)) << "[" << value << "]";
  }
  EnvGuard unset(dur, std::nullopt);
  EXPECT_EQ(env_duration_secs(dur, seconds(60)), seconds(60));
}

TEST(ConfigValues, JsonStringMap) {
  auto ok = json_string_map(nlohmann::json{{"A", "1"}, {"B", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("A"), "1");
  EXPECT_EQ(ok->at("B"), "");
  EXPECT_EQ(json_string_map(nlohmann::json{{"A", 1}}).error(), "Field 'A' must be a string");
  EXPECT_EQ(json_string_map(nlohmann::json{{"B", 2}, {"A", true}}).error(), "Field 'A' must be a string");
  EXPECT_EQ(json_string_map(nlohmann::json::array({"x"})).error(), "Expected JSON object");
  EXPECT_TRUE(json_string_map(std::nullopt)->empty());
}

TEST(ConfigValues, JsonToTomlForTheSetRouteAndForManifestPatches) {
  auto j = [](const char* text) { return nlohmann::json::parse(text); };
  EXPECT_EQ(json_to_toml_value(j("3")), base::Value::from_int(3));
  EXPECT_EQ(json_to_toml_value(j("-3")), base::Value::from_int(-3));
  EXPECT_EQ(json_to_toml_value(j("3.0")), base::Value::from_double(3.0));
  EXPECT_EQ(json_to_toml_value(j("1e3")), base::Value::from_double(1000.0));
  EXPECT_EQ(json_to_toml_value(j("18446744073709551615")), base::Value::from_int(9223372036854775807));
  EXPECT_EQ(json_to_toml_value(j("\"x\"")), base::Value::from_string("x"));
  EXPECT_EQ(json_to_toml_value(j("true")), base::Value::from_bool(true));
  EXPECT_EQ(json_to_toml_value(j("null")), base::Value::from_string("null"));
  EXPECT_EQ(json_to_toml_value(j("[1,2]")), base::Value::from_string("[1,2]"));
  EXPECT_EQ(json_to_toml_value(j(R"({"b":1,"a":2})")), base::Value::from_string(R"({"a":2,"b":1})"));

  EXPECT_FALSE(json_value_to_toml(j("null")));
  auto arr = json_value_to_toml(j("[1,null,2]"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(base::emit_json(*arr), "[1,2]");
  auto table = json_value_to_toml(j(R"({"a":null,"b":true,"c":{"d":[null]}})"));
  ASSERT_TRUE(table);
  EXPECT_EQ(base::emit_json(*table), R"({"b":true,"c":{"d":[]}})");
}

TEST(ConfigValues, TableEditsKeepKeysInOrder) {
  auto table = *base::parse_toml("a = 1\nc = 3\nlist = 5\n");
  set_toml_opt_value(table, "b", " x ");
  EXPECT_EQ(base::emit_json(table), R"({"a":1,"b":" x ","c":3,"list":5})");
  set_toml_opt_value(table, "a", std::string());
  set_toml_opt_value(table, "missing", std::nullopt);
  EXPECT_EQ(base::emit_json(table), R"({"b":" x ","c":3,"list":5})");
  set_string_array_root(table, "c", {"p", "q"});
  EXPECT_EQ(base::emit_json(table), R"({"b":" x ","c":["p","q"],"list":5})");
  set_string_array_root(table, "list", {});
  EXPECT_EQ(base::emit_json(table), R"({"b":" x ","c":["p","q"]})");
}

TEST(ConfigValues, RemoveTomlSection) {
  EXPECT_EQ(remove_toml_section("a = 1\n[s]\nk = 2\n[t]\nm = 3", "s"), "a = 1\n[t]\nm = 3\n");
  EXPECT_EQ(remove_toml_section("x = 1\r\ny = 2", "s"), "x = 1\ny = 2\n");
  EXPECT_EQ(remove_toml_section("", "s"), "");
  EXPECT_EQ(remove_toml_section("[s]\na=1\n[s.sub]\nb=2\n[s]\nc=3\n[[s]]\nd=4\n", "s"), "[s.sub]\nb=2\n[[s]]\nd=4\n");
  EXPECT_EQ(remove_toml_section("  [s]  \nk=1\n\n[ s ]\nq=2\n", "s"), "[ s ]\nq=2\n");
}

TEST(DaemonInfoRecord, RequiredMembersDuplicatesAndThePositionalForm) {
  auto full = base::from_json<DaemonInfo>(
      R"({"pid":42,"listen_addr":"127.0.0.1:50051","started_at":"t","version":"0.8.0","platform":"linux","x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pid, 42u);
  EXPECT_EQ(full->platform, "linux");
  auto missing = base::from_json<DaemonInfo>(R"({"pid":1,"listen_addr":"a","started_at":"t","version":"v"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `platform`"), std::string::npos);
  auto twice = base::from_json<DaemonInfo>(
      R"({"pid":1,"pid":2,"listen_addr":"a","started_at":"t","version":"v","platform":"p"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `pid`"), std::string::npos);
  auto positional = base::from_json<DaemonInfo>(R"([7,"a","t","v","p"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (DaemonInfo{7, "a", "t", "v", "p"}));
  EXPECT_EQ(base::to_json(*positional), R"({"pid":7,"listen_addr":"a","started_at":"t","version":"v","platform":"p"})");
}

}  // namespace
}  // namespace kestovan::api
