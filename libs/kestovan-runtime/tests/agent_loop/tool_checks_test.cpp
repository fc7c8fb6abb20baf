// The pure checks around a tool round: required parameters, tool-error guidance and the
// detectors of claimed-but-not-done actions, over their exact texts.
#include <gtest/gtest.h>

#include "kestovan/runtime/agent_loop/action_detectors.hpp"
#include "kestovan/runtime/agent_loop/tool_error_guidance.hpp"
#include "kestovan/runtime/agent_loop/tool_input_check.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using json = nlohmann::json;
using types::ContentBlock;

// ---- required parameters -----------------------------------------------------------------

TEST(MissingRequiredParams, Cases) {
  const json schema = {
      {"type", "object"},
      {"required", {"path", 7, "content", "mode"}},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "File path"}}},
        {"content", {{"type", json::array({"string", "null"})}, {"description", ""}}}}},
  };
  const types::ToolDefinition def{"file_write", "", schema};
  struct C {
    json input;
    std::optional<std::string> error;
  };
  const C cases[] = {
      {{{"path", "a"}, {"content", ""}, {"mode", false}}, std::nullopt},  // false and "" are present
      {{{"path", "a"}, {"content", nullptr}, {"mode", 0}},
       "Error: 'file_write' called without required parameter(s). Received: "
       "{\"content\":null,\"mode\":0,\"path\":\"a\"}. "
       "Missing required field(s) \u2014 content (any). Retry with all required fields supplied."},
      {json::object(),
       "Error: 'file_write' called without required parameter(s). Received: {}. Missing required field(s) \u2014 path "
       "(string): File path; content (any); mode. Retry with all required fields supplied."},
      {json("text"),
       "Error: 'file_write' called without required parameter(s). Received: \"text\". Missing required field(s) \u2014 "
       "path (string): File path; content (any); mode. Retry with all required fields supplied."},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_required_params_error("file_write", c.input, def), c.error) << c.input;

  for (const json& s : {json::object(), json("x"), json{{"required", json::array()}}, json{{"required", {1, 2}}},
                        json{{"type", "object"}}}) {
    EXPECT_FALSE(missing_required_params_error("t", json::object(), {"t", "", s})) << s;
  }
}

// ---- tool-error guidance -----------------------------------------------------------------

ContentBlock failure(std::string tool, std::string error) {
  return ContentBlock::ToolResult{"id-" + tool, std::move(tool), std::move(error), true};
}
ContentBlock success(std::string tool) {
  return ContentBlock::ToolResult{"ok-" + tool, std::move(tool), "fine", false};
}

const std::string kRepeat =
    "[System: The same tool error has occurred twice in a row. You are not making progress. Stop using the failing "
    "tool(s), recall your original goal, and switch to a completely different method to accomplish it.]";

std::string failure_note(std::size_t n, const std::string& names, const std::string& hint = {}) {
  return "[System: " + std::to_string(n) + " tool call(s) failed ([" + names +
         "]). Do not invent results from failed calls or take actions downstream of failed outputs. If the task is not "
         "finished, retry with different parameters, a different tool, or a different approach." +
         (hint.empty() ? "" : " Hint: " + hint) + "]";
}

TEST(ToolErrorGuidance, FirstRepeatThenSilenceAndReset) {
  ToolErrorTracker t;
  std::vector<ContentBlock> round = {failure("shell_exec", "exit 1"), success("file_read"), failure("mcp_x", "boom")};
  std::vector<ContentBlock> reordered = {failure("mcp_x", "boom"), failure("shell_exec", "exit 1")};
  EXPECT_EQ(t.compute_guidance(round, 0), failure_note(2, "shell_exec, mcp_x"));
  EXPECT_EQ(t.compute_guidance(reordered, 0), kRepeat);  // the order of the calls does not matter
  EXPECT_EQ(t.compute_guidance(round, 0), std::nullopt);
  EXPECT_EQ(t.consecutive_count(), 3u);
  EXPECT_EQ(t.compute_guidance(std::vector<ContentBlock>{success("file_read")}, 0), std::nullopt);
  EXPECT_EQ(t.consecutive_count(), 0u);
  EXPECT_FALSE(t.last_signature());
  EXPECT_EQ(t.compute_guidance(round, 0), failure_note(2, "shell_exec, mcp_x"));
}

TEST(ToolErrorGuidance, SignatureSeesOnlySixtyCharacters) {
  const std::string head = std::string(59, 'x') + "\u00e9";  // 60 characters, 61 bytes
  ToolErrorTracker t;
  EXPECT_TRUE(t.compute_guidance(std::vector<ContentBlock>{failure("web", head + " first")}, 0));
  EXPECT_EQ(t.compute_guidance(std::vector<ContentBlock>{failure("web", head + " second")}, 0), kRepeat);
  EXPECT_EQ(t.compute_guidance(std::vector<ContentBlock>{failure("web", "y" + head)}, 0),
            failure_note(1, "web"));  // a change within 60 characters starts over
}

TEST(ToolErrorGuidance, BlockedAndDeniedRoundsStaySilentButCount) {
  ToolErrorTracker t;
  std::vector<ContentBlock> blocked = {failure("a", "Blocked: same call"), failure("b", "Circuit breaker: too many")};
  EXPECT_EQ(t.compute_guidance(blocked, 0), std::nullopt);
  EXPECT_EQ(t.consecutive_count(), 1u);
  EXPECT_EQ(t.compute_guidance(blocked, 0), std::nullopt);
  EXPECT_EQ(t.consecutive_count(), 2u);

  std::vector<ContentBlock> three = {failure("a", "requires human approval and was denied"), failure("b", "x"),
                                     failure("c", "y")};
  ToolErrorTracker u;
  EXPECT_EQ(u.compute_guidance(three, 3), std::nullopt);
  ToolErrorTracker v;
  EXPECT_EQ(v.compute_guidance(three, 1), failure_note(2, "a, b, c"));
}

TEST(ToolErrorGuidance, MissingParametersThenRepeat) {
  const std::string missing =
      "[System: Tool call(s) to [file_write] are missing required parameters (received empty or incomplete input). "
      "Re-read the tool schema and supply all required fields \u2014 do not call tools with empty {} inputs.]";
  for (const char* error :
       {"Missing 'content' parameter", "Error: Missing required field(s)", "the call is missing required input"}) {
    ToolErrorTracker t;
    std::vector<ContentBlock> round = {failure("file_write", error)};
    EXPECT_EQ(t.compute_guidance(round, 0), missing) << error;
    EXPECT_EQ(t.compute_guidance(round, 0), kRepeat) << error;
  }
  ToolErrorTracker shortened;
  EXPECT_EQ(shortened.compute_guidance(std::vector<ContentBlock>{failure("x", "Missing '")}, 0), failure_note(1, "x"));
}

TEST(ToolErrorGuidance, HintsByToolAndText) {
  struct C {
    const char* tool;
    const char* error;
    const char* hint_start;  // nullptr: no hint
  };
  const C cases[] = {
      {"web", "host api.example.com not in allowlist",
       "the host is not on this agent's HTTP allowlist. Add it (e.g. "
       "`allow_hosts = [\"github.com\", \"raw.githubusercontent.com\", "
       "\"api.github.com\"]`)"},
      {"http", "GET https://api.github.com/repos/x returned 403", "GitHub rate limit / 403."},
      {"mcp_http", "https://github.com/x: 401 Bad credentials", "GitHub returned 401."},
      {"web", "https://raw.githubusercontent.com/o/r/main/f returned 404",
       "GitHub 404. Either the path is wrong or the repo is private \u2014 for raw files use "
       "`https://raw.githubusercontent.com/<owner>/<repo>/<branch>/<path>`"},
      {"web", "https://example.com returned 404", nullptr},
      {"web_fetch", "https://github.com/o/r/tree/main/src: HTTP 404", "GitHub 404 on web_fetch."},
      {"web_fetch", "https://github.com/o/r: rate limit exceeded", "GitHub rate limit / 403 on web_fetch."},
      {"web_fetch", "https://github.com/o/r: connection reset", "fetching GitHub via web_fetch is brittle"},
      {"web_fetch", "https://example.com: 404", nullptr},
      {"file_read", "No such file or directory", "the path does not exist."},
      {"file_write", "path escapes allowed root", "the path escaped the workspace root. Use a path relative"},
      {"shell_exec", "sh: 1: syntax error: \"&\" unexpected", "the shell rejected the command"},
      {"shell_exec", "shell job-control or background syntax is refused; syntax error near &", nullptr},
      {"shell_exec", "git@github.com: Permission denied (publickey).",
       "git refused over SSH (publickey). Switch the URL to HTTPS (https://github.com/<owner>/<repo>.git)"},
      {"shell_exec", "remote: Repository not found.", "GitHub returned 'Repository not found'."},
      {"shell_exec", "curl: (22) The requested URL returned error: 404",
       "HTTP fetch failed with an auth/not-found code."},
      {"shell_exec", "listen EADDRINUSE: address already in use :::3000",
       "the command failed because a TCP listen port"},
      {"github_subtree_download", "could not parse repo",
       "`github_subtree_download` needs a real `repo` \u2014 "
       "`owner/name` or a github.com URL."},
      {"mcp_plix_plix_validate", "include \"lib.plix\" not found", "an include directive points at a file"},
      {"mcp_plix_plix_run", "{\"error_kind\": \"adapter_registration\"}", "this is an MCP runtime registration issue"},
      {"mcp_plix_plix_run", "Adapter http not registered", "an adapter referenced in the IR is not registered."},
      {"mcp_plix_plix_validate", "validate failed under strict mode", "validation failed under --strict."},
      {"image_analyze", "No such file", nullptr},
  };
  for (const auto& c : cases) {
    ToolErrorTracker t;
    auto note = t.compute_guidance(std::vector<ContentBlock>{failure(c.tool, c.error)}, 0);
    ASSERT_TRUE(note) << c.tool;
    auto at = note->find(" Hint: ");
    if (!c.hint_start) {
      EXPECT_EQ(at, std::string::npos) << c.tool << ": " << c.error;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << c.tool << ": " << c.error;
    EXPECT_EQ(note->substr(at + 7, std::string_view(c.hint_start).size()), c.hint_start) << c.error;
  }
}

TEST(ToolErrorGuidance, FirstMatchingFailureGivesTheWholeHint) {
  ToolErrorTracker t;
  std::vector<ContentBlock> round = {failure("image_analyze", "bad image"),
                                     failure("web_fetch", "GET https://github.com/o/r/tree/main/docs gave 404")};
  EXPECT_EQ(t.compute_guidance(round, 0),
            failure_note(2, "image_analyze, web_fetch",
                         "GitHub 404 on web_fetch. To pull a directory, do not loop web_fetch \u2014 call "
                         "`github_subtree_download` with `repo` and `path`; it lists every file via the Trees API and "
                         "returns a manifest of what was actually written."));
}

TEST(ToolErrorGuidance, RepeatedPlixRegistrationFailureAsksToFixConfiguration) {
  ToolErrorTracker t;
  std::vector<ContentBlock> round = {failure("mcp_plix_plix_run", "adapter not registered; see suggested_adapters")};
  ASSERT_TRUE(t.compute_guidance(round, 0));
  auto repeat = t.compute_guidance(round, 0);
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->starts_with("[System: The same PLIX adapter-registration failure repeated."));

  ToolErrorTracker u;
  std::vector<ContentBlock> plain = {failure("mcp_plix_plix_run", "syntax error at line 3")};
  ASSERT_TRUE(u.compute_guidance(plain, 0));
  EXPECT_EQ(u.compute_guidance(plain, 0), kRepeat);
}

// ---- claimed-but-not-done actions --------------------------------------------------------

TEST(PhantomAction, Cases) {
  EXPECT_TRUE(phantom_action_detected("I have sent the report to your Slack channel."));
  EXPECT_TRUE(phantom_action_detected("Forwarded it: message sent"));
  EXPECT_FALSE(phantom_action_detected("Done, all finished."));
  EXPECT_FALSE(phantom_action_detected("The email was sent."));  // "sent." has no blank after it
}

TEST(SchedulingPhantom, Cases) {
  const ToolsUsed none;
  EXPECT_FALSE(scheduling_phantom_detected("remind me every day at 9", "Scheduled!", none));
  EXPECT_TRUE(scheduling_phantom_detected("schedule a daily backup", "The backup is scheduled.", none));
  EXPECT_TRUE(scheduling_phantom_detected("set up a cron job weekly", "Added to the scheduler.", none));
  EXPECT_TRUE(scheduling_phantom_detected("schedule it every hour", "Created a job that will recur.", none));
  EXPECT_FALSE(scheduling_phantom_detected("schedule a daily backup", "The backup is scheduled.", {"schedule_create"}));
  EXPECT_FALSE(scheduling_phantom_detected("schedule a daily backup", "I can help with that.", none));
}

TEST(TerminalHandoff, Cases) {
  const ToolsUsed none;
  const std::string reply = "Here you go:\n```bash\nsystemctl restart web\n```";
  EXPECT_TRUE(terminal_handoff_detected("Please restart the server", reply, none));
  EXPECT_FALSE(terminal_handoff_detected("Please restart the server", reply, {"shell_exec"}));
  EXPECT_TRUE(terminal_handoff_detected("Please restart the server", reply + "\nNext: check the logs", {"shell_exec"}));
  EXPECT_FALSE(terminal_handoff_detected("what command would restart it? restart", reply, none));
  EXPECT_FALSE(terminal_handoff_detected("Please restart the server", "Restarted.", none));
}

TEST(ProcessPhantom, Cases) {
  EXPECT_TRUE(process_phantom_detected("The bot started and is now running.", {}));
  EXPECT_FALSE(process_phantom_detected("The bot started and is now running.", {"process_start"}));
  EXPECT_TRUE(process_phantom_detected("Bot started, and I killed it.", {"process_start"}));
  EXPECT_FALSE(process_phantom_detected("Bot started, and I killed it.", {"process_start", "process_kill"}));
  EXPECT_FALSE(process_phantom_detected("Nothing to do.", {}));
}

TEST(ToolResultJsonOkTrue, Cases) {
  EXPECT_TRUE(tool_result_json_ok_true("  {\"ok\": true, \"x\": 1}  \n\n[LOOP GUARD] same result again"));
  EXPECT_FALSE(tool_result_json_ok_true("{\"ok\": \"true\"}"));
  EXPECT_FALSE(tool_result_json_ok_true("{\"ok\": false}"));
  EXPECT_FALSE(tool_result_json_ok_true("{\"result\": 1}"));
  EXPECT_FALSE(tool_result_json_ok_true("ok: true"));
  EXPECT_FALSE(tool_result_json_ok_true("[true]"));
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
