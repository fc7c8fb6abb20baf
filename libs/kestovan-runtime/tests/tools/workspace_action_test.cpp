#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "kestovan/runtime/tools/workspace_action_contract.hpp"
#include "kestovan/runtime/tools/workspace_action_tools.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_text;
using testing::put_file;
using testing::run_tool;
using testing::shown;

class WorkspaceActionTest : public ::testing::Test {
 protected:
  fs::path file() const { return ws / "kestovan.toml"; }
  std::string path_text() const { return file().string(); }

  test::TempDir dir;
  fs::path ws = dir.path();
};

WorkspaceAction gateway_action() {
  WorkspaceAction a;
  a.description = "Start the gateway";
  a.script = "scripts/gateway.py";
  a.args = {"--port", "8080"};
  a.env = {{"LOG", "debug"}};
  a.mode = "daemon";
  a.timeout_seconds = 30;
  a.health_check = WorkspaceActionHealthCheck{"http://127.0.0.1:8080/health", 10, 200};
  return a;
}

TEST_F(WorkspaceActionTest, WrittenLayoutAndRoundTrip) {
  ASSERT_TRUE(upsert_workspace_action(ws, "gateway", gateway_action()));
  WorkspaceAction plain;
  plain.script = "run.sh";
  auto after = upsert_workspace_action(ws, " a b ", plain);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(file_text(file()),
            "[actions.\" a b \"]\n"
            "script = \"run.sh\"\n"
            "args = []\n"
            "\n"
            "[actions.\" a b \".env]\n"
            "\n"
            "[actions.gateway]\n"
            "description = \"Start the gateway\"\n"
            "script = \"scripts/gateway.py\"\n"
            "args = [\"--port\", \"8080\"]\n"
            "mode = \"daemon\"\n"
            "timeout_seconds = 30\n"
            "\n"
            "[actions.gateway.env]\n"
            "LOG = \"debug\"\n"
            "\n"
            "[actions.gateway.health_check]\n"
            "url = \"http://127.0.0.1:8080/health\"\n"
            "timeout_seconds = 10\n"
            "expect_status = 200\n");
  auto loaded = load_workspace_contract(ws);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *after);
  EXPECT_EQ(loaded->actions.at("gateway"), gateway_action());
  EXPECT_EQ(loaded->actions.begin()->first, " a b ");  // names are kept as given
}

TEST_F(WorkspaceActionTest, LoadErrors) {
  const std::string p = path_text();
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"", "`" + p + "` has no [actions.<name>] entries"},
      {"[actions]\n", "`" + p + "` has no [actions.<name>] entries"},
      {"[actions.a]\nargs = []\n",
       "invalid `" + p + "` TOML: missing field `script` for key `actions.a` at line 1 column 1"},
      {"[actions.a]\nscript = \"  \"\n", "action `a` in `" + p + "` must set `script`"},
      {"[actions.\" \"]\nscript = \"x\"\n", "`" + p + "` contains an empty action name"},
      {"[actions.a]\nscript = \"x\"\nmode = \"background\"\n",
       "action `a` in `" + p + "` has invalid mode `background` (expected oneshot|daemon)"},
      {"[actions.a]\nscript = \"x\"\n[actions.a.health_check]\nurl = \" \"\n",
       "action `a` in `" + p + "` has empty health_check.url"},
  };
  for (const auto& c : cases) {
    put_file(file(), c.text);
    auto r = load_workspace_contract(ws);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Values of the wrong type and repeated keys make the file unreadable, named by the reader.
  for (std::string text :
       {"[actions.a]\nscript = \"x\"\ntimeout_seconds = -3\n", "[actions.a]\nscript = \"x\"\ntimeout_seconds = 1.5\n",
        "[actions.a]\nscript = \"x\"\n[actions.a.health_check]\nurl = \"u\"\nexpect_status = 70000\n",
        "[actions.a]\nscript = \"x\"\n[actions.a.health_check]\ntimeout_seconds = 3\n",
        "[actions.a]\nscript = \"x\"\nscript = \"y\"\n"}) {
    put_file(file(), text);
    auto r = load_workspace_contract(ws);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("invalid `" + p + "` TOML: ")) << r.error();
  }
  put_file(file(), "[actions.a]\nscript = \"\xff\"\n");
  EXPECT_EQ(load_workspace_contract(ws).error(),
            "workspace action contract not found at `" + p + "`: stream did not contain valid UTF-8");
  fs::remove(file());
  EXPECT_EQ(load_workspace_contract(ws).error(),
            "workspace action contract not found at `" + p + "`: No such file or directory (os error 2)");
  EXPECT_TRUE(load_workspace_contract_or_empty(ws)->actions.empty());
  fs::create_directory(file());
  EXPECT_EQ(load_workspace_contract(ws).error(),
            "workspace action contract not found at `" + p + "`: Is a directory (os error 21)");
  fs::remove(file());
  // A contract that is a link out of the workspace is not read; the first change replaces the link.
  test::TempDir elsewhere;
  put_file(elsewhere / "kestovan.toml", "[actions.outside]\nscript = \"x\"\n");
  fs::create_symlink(elsewhere / "kestovan.toml", file());
  EXPECT_EQ(load_workspace_contract(ws).error(), "workspace action contract not found at `" + p +
                                                     "`: Access denied: path '" + p + "' escapes allowed root '" +
                                                     fs::canonical(ws).string() + "'");
  put_file(ws / "real.toml", "[actions.inside]\nscript = \"x\"\n");
  fs::remove(file());
  fs::create_symlink("real.toml", file());
  EXPECT_TRUE(load_workspace_contract(ws)->actions.contains("inside"));
}

TEST_F(WorkspaceActionTest, ChangesKeepTheRulesOfTheFile) {
  // Mode and names are stored as given; unknown keys go at the next save; a timeout of 0 is valid.
  put_file(file(), "top = 1\n[actions.a]\nscript = \"x\"\nmode = \" Daemon \"\nextra = true\ntimeout_seconds = 0\n");
  ::chmod(file().c_str(), 0600);
  WorkspaceAction b;
  b.script = "y";
  auto r = upsert_workspace_action(ws, "b", b);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->actions.at("a").mode, " Daemon ");
  EXPECT_EQ(r->actions.at("a").timeout_seconds, 0u);
  EXPECT_EQ(file_text(file()).find("extra"), std::string::npos);
  EXPECT_EQ(file_text(file()).find("top"), std::string::npos);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600));

  // An upsert replaces the whole entry.
  WorkspaceAction bare;
  bare.script = "z";
  ASSERT_TRUE(upsert_workspace_action(ws, "a", bare));
  EXPECT_EQ(load_workspace_contract(ws)->actions.at("a"), bare);

  WorkspaceAction bad;
  bad.script = "s";
  bad.mode = "sometimes";
  const std::string before = file_text(file());
  EXPECT_EQ(upsert_workspace_action(ws, "c", bad).error(),
            "action `c` in `" + path_text() + "` has invalid mode `sometimes` (expected oneshot|daemon)");
  EXPECT_EQ(delete_workspace_action(ws, "zz").error(), "workspace action `zz` not found in `" + path_text() + "`");
  EXPECT_EQ(file_text(file()), before);

  EXPECT_EQ(delete_workspace_action(ws, "a"), false);
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(delete_workspace_action(ws, "b"), true);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(delete_workspace_action(ws, "b").error().starts_with("workspace action contract not found at"));
  EXPECT_EQ(save_workspace_contract(ws, WorkspaceContract{}).error(),
            "`" + path_text() + "` has no [actions.<name>] entries");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WorkspaceActionTest, AnInvalidFileBlocksChangesAndStaysAsItWas) {
  const std::string broken = "[actions.a]\nargs = [\n";
  put_file(file(), broken);
  WorkspaceAction a;
  a.script = "x";
  auto up = upsert_workspace_action(ws, "b", a);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().starts_with("invalid `" + path_text() + "` TOML: ")) << up.error();
  EXPECT_FALSE(delete_workspace_action(ws, "a"));
  EXPECT_FALSE(run_tool(tool_workspace_action_set(json{{"action", "b"}, {"script", "x"}}, ws)));
  EXPECT_EQ(file_text(file()), broken);
}

TEST_F(WorkspaceActionTest, ConcurrentUpsertsLoseNoAction) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        WorkspaceAction a;
        a.script = "s" + std::to_string(i);
        auto r = upsert_workspace_action(ws, "t" + std::to_string(t) + "-" + std::to_string(i), a);
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = load_workspace_contract(ws);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->actions.size(), 96u);
  for (const auto& e : fs::directory_iterator(ws)) EXPECT_EQ(e.path().filename(), "kestovan.toml");
}

TEST_F(WorkspaceActionTest, ListSetAndDeleteTools) {
  const std::string cp = path_text();
  EXPECT_EQ(shown(run_tool(tool_workspace_actions_list(std::nullopt))),
            "error: workspace_actions_list: workspace_root is required");
  EXPECT_EQ(shown(run_tool(tool_workspace_actions_list(ws))),
            "error: workspace action contract not found at `" + cp + "`: No such file or directory (os error 2)");
  EXPECT_EQ(shown(run_tool(tool_workspace_action_set(json{{"action", "a"}}, std::nullopt))),
            "error: workspace_action_set: workspace_root is required");
  EXPECT_EQ(shown(run_tool(tool_workspace_action_set(json{{"script", "x"}}, ws))),
            "error: workspace_action_set: missing required `action` parameter");
  EXPECT_EQ(shown(run_tool(tool_workspace_action_set(json{{"action", "a"}, {"script", 1}}, ws))),
            "error: workspace_action_set: missing required `script` parameter");
  EXPECT_EQ(shown(run_tool(tool_workspace_action_set(
                json{{"action", "a"}, {"script", "x"}, {"health_check", {{"timeout_seconds", 3}}}}, ws))),
            "error: workspace_action_set: invalid health_check object: missing field `url`");
  EXPECT_FALSE(fs::exists(file()));

  // Wrong-typed parts are dropped, not refused.
  auto set = run_tool(tool_workspace_action_set(json::parse(R"({"action": "gw", "script": "gw.py",
      "args": [1, "--fast", null], "env": {"A": "1", "B": 2}, "timeout_seconds": 1.5, "health_check": "url",
      "mode": "daemon", "description": "Gateway"})"),
                                                ws));
  EXPECT_EQ(shown(set),
            "ok: {\"action\":\"gw\",\"actions\":[{\"description\":\"Gateway\",\"language\":null,\"mode\":"
            "\"daemon\",\"name\":\"gw\",\"script\":\"gw.py\"}],\"contract_path\":\"" +
                cp + "\",\"ok\":true,\"status\":\"updated\"}");
  auto stored = load_workspace_contract(ws)->actions.at("gw");
  EXPECT_EQ(stored.args, std::vector<std::string>{"--fast"});
  EXPECT_EQ(stored.env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_FALSE(stored.timeout_seconds);
  EXPECT_FALSE(stored.health_check);
  ASSERT_TRUE(
      run_tool(tool_workspace_action_set(json{{"action", "b"}, {"script", "b.sh"}, {"timeout_seconds", -3}}, ws)));
  EXPECT_FALSE(load_workspace_contract(ws)->actions.at("b").timeout_seconds);

  EXPECT_EQ(
      shown(run_tool(tool_workspace_actions_list(ws))),
      "ok: {\"actions\":[{\"description\":null,\"language\":null,\"mode\":null,\"name\":\"b\",\"script\":\"b.sh\"},"
      "{\"description\":\"Gateway\",\"language\":null,\"mode\":\"daemon\",\"name\":\"gw\",\"script\":\"gw.py\"}],"
      "\"contract_path\":\"" +
          cp + "\",\"workspace\":\"" + ws.string() + "\"}");
  EXPECT_EQ(shown(run_tool(tool_workspace_action_delete(json{{"action", "b"}}, ws))),
            "ok: {\"action\":\"b\",\"contract_path\":\"" + cp + "\",\"ok\":true,\"status\":\"deleted\"}");
  EXPECT_EQ(shown(run_tool(tool_workspace_action_delete(json{{"action", "gw"}}, ws))),
            "ok: {\"action\":\"gw\",\"contract_path\":\"" + cp +
                "\",\"ok\":true,\"status\":\"deleted_last_action_removed_contract\"}");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(shown(run_tool(tool_workspace_action_delete(json{{"action", 3}}, ws))),
            "error: workspace_action_delete: missing required `action` parameter");
}

// Records what it was asked to run and answers with a scripted outcome.
class RecordingScriptRunner final : public ScriptRunner {
 public:
  explicit RecordingScriptRunner(ToolOutcome answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<ToolOutcome> run(const json& input, const ScriptRunContext& context) override {
    inputs.push_back(input);
    agent_ids.push_back(context.agent_id);
    co_return answer_;
  }
  std::vector<json> inputs;
  std::vector<std::optional<std::string>> agent_ids;

 private:
  ToolOutcome answer_;
};

TEST_F(WorkspaceActionTest, RunMergesOverridesAndTagsTheAnswer) {
  WorkspaceAction stored = gateway_action();
  stored.args = {"a", "b"};
  stored.env = {{"A", "1"}, {"B", "2"}};
  stored.cwd = "srv";
  stored.language = "python";
  stored.health_check = WorkspaceActionHealthCheck{"http://h", std::nullopt, 204};
  ASSERT_TRUE(upsert_workspace_action(ws, "gw", stored));
  WorkspaceAction bare;
  bare.script = "run.sh";
  ASSERT_TRUE(upsert_workspace_action(ws, "bare", bare));

  ScriptRunContext ctx;
  ctx.workspace_root = ws;
  ctx.agent_id = "agent-1";
  const std::string cp = path_text();
  struct Case {
    json input;
    ToolOutcome answer;
    json runner_input;  // null: the runner is not called
    std::string expected;
  };
  const json gw_base = {{"script", "scripts/gateway.py"},
                        {"cwd", "srv"},
                        {"language", "python"},
                        {"health_check", {{"url", "http://h"}, {"timeout_seconds", nullptr}, {"expect_status", 204}}}};
  auto with = [](json j, json extra) {
    j.update(extra);
    return j;
  };
  const std::vector<Case> cases = {
      {{{"action", "gw"}, {"args", {"c"}}, {"env", {{"B", "3"}}}, {"timeout_secs", 45}},
       R"({"pid": 7, "workspace_action": "theirs"})",
       with(
           gw_base,
           {{"args", {"a", "b", "c"}}, {"env", {{"A", "1"}, {"B", "3"}}}, {"mode", "daemon"}, {"timeout_seconds", 45}}),
       "ok: {\"pid\":7,\"workspace_action\":{\"contract_path\":\"" + cp + "\",\"name\":\"gw\"}}"},
      {{{"action", "gw"}, {"mode", "oneshot"}, {"timeout_seconds", 5}, {"timeout_secs", 45}},
       std::string("plain words"),
       with(gw_base,
            {{"args", {"a", "b"}}, {"env", {{"A", "1"}, {"B", "2"}}}, {"mode", "oneshot"}, {"timeout_seconds", 5}}),
       "ok: {\"raw\":\"plain words\",\"workspace_action\":{\"contract_path\":\"" + cp + "\",\"name\":\"gw\"}}"},
      {{{"action", "bare"}},
       std::string("[1,2]"),
       {{"script", "run.sh"}, {"mode", "oneshot"}},
       "ok: {\"raw\":\"[1,2]\",\"workspace_action\":{\"contract_path\":\"" + cp + "\",\"name\":\"bare\"}}"},
      {{{"action", "bare"}},
       std::unexpected(std::string("script_run: boom")),
       {{"script", "run.sh"}, {"mode", "oneshot"}},
       "error: script_run: boom"},
      {{{"action", "nope"}},
       std::string("{}"),
       nullptr,
       "error: workspace_action: action `nope` not found in kestovan.toml"},
      {{{"action", 1}}, std::string("{}"), nullptr, "error: workspace_action: missing required `action` parameter"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingScriptRunner>(c.answer);
    EXPECT_EQ(shown(run_tool(tool_workspace_action(c.input, ctx, runner))), c.expected) << c.input.dump();
    if (c.runner_input.is_null()) {
      EXPECT_TRUE(runner->inputs.empty()) << c.input.dump();
    } else {
      ASSERT_EQ(runner->inputs.size(), 1u) << c.input.dump();
      EXPECT_EQ(runner->inputs[0], c.runner_input) << c.input.dump();
      EXPECT_EQ(runner->agent_ids[0], "agent-1");
    }
  }
  ScriptRunContext no_root;
  EXPECT_EQ(shown(run_tool(tool_workspace_action(json{{"action", "gw"}}, no_root, nullptr))),
            "error: workspace_action: workspace_root is required");
  // Without a runner of its own the action goes to the real script runner, which finds no gw.py.
  EXPECT_THAT(shown(run_tool(tool_workspace_action(json{{"action", "gw"}}, ctx, nullptr))),
              ::testing::StartsWith("error: script_run: script not found: "));
}

}  // namespace
}  // namespace kestovan::runtime::tools
