// The session, label, key-value, injection and editor-context routes over loopback, on a
// real SQLite session store.

#include "api_fixture.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/memory/session.hpp"

namespace kestovan::api {
namespace {

namespace fs = std::filesystem;
using types::ContentBlock;
using types::Message;

class InjectingKernel : public test::TestKernel {
 public:
  using TestKernel::TestKernel;
  std::optional<types::AgentId> running;
  std::vector<std::string> remarks;
  bool turn_loop_active(const types::AgentId& a) const override { return running == a; }
  bool inject_btw(const types::AgentId& a, const std::string& text) override {
    if (running != a) return false;
    remarks.push_back("btw:" + text);
    return true;
  }
  bool inject_redirect(const types::AgentId& a, const std::string& text) override {
    if (running != a) return false;
    remarks.push_back("redirect:" + text);
    return true;
  }
};

class Sessions : public test::ApiTest {
 protected:
  kestovan::test::TempDir tmp;
  kestovan::test::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
  std::shared_ptr<InjectingKernel> injecting = std::make_shared<InjectingKernel>(home.data_home());
  types::AgentId agent;

  void SetUp() override {
    kernel = injecting;
    agent = kernel->add_agent("researcher");
    start();
  }
  void TearDown() override { upload_registry::clear(); }
  memory::SessionStore& store() { return kernel->memory()->sessions(); }
  // Saves the messages as the agent's current session.
  memory::Session save_current(std::vector<Message> messages) {
    auto s = memory::Session::new_chat(kernel->registry().get(agent)->session_id, agent);
    s.messages = std::move(messages);
    EXPECT_TRUE(store().save_session(s));
    return s;
  }
  std::string base() const { return "/api/agents/" + agent.to_string(); }
  test::ClientResponse send(std::string method, std::string target, std::string body = {}) {
    test::HttpClient c("127.0.0.1", port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return c.send({std::move(method), std::move(target), std::move(headers), std::move(body)});
  }
};

Message blocks(types::Role role, std::vector<ContentBlock> content, types::Visibility v = types::Visibility::Both) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  m.visibility = v;
  return m;
}

TEST_F(Sessions, TheTranscriptJoinsToolResultsToTheirCallsAndLeavesModelOnlyMessagesOut) {
  nlohmann::json deep = 1;
  for (int i = 0; i < 60; ++i) deep = nlohmann::json::array({deep});
  Message hidden = Message::user("for the model");
  hidden.visibility = types::Visibility::LlmOnly;
  save_current({Message::user("find it"), hidden,
                blocks(types::Role::Assistant,
                       {ContentBlock::Text{"alpha", std::nullopt}, ContentBlock::Text{"omega", std::nullopt},
                        ContentBlock::ToolUse{"c1", "file_read", {{"path", "a"}}, std::nullopt},
                        ContentBlock::ToolUse{"c2", "deep", deep, std::nullopt}}),
                blocks(types::Role::User, {ContentBlock::ToolResult{"c1", "file_read", "contents", true}}),
                blocks(types::Role::User, {ContentBlock::Image{"image/jpeg", "SlBFRw=="},
                                           ContentBlock::Image{"image/png", "%%%not base64"}})});
  auto r = send("GET", base() + "/session");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = r.json();
  EXPECT_EQ(body["message_count"], 5);
  EXPECT_EQ(body["total_visible_messages"], 3);
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][0], (nlohmann::json{{"content", "find it"}, {"role", "User"}}));
  const auto& assistant = body["messages"][1];
  EXPECT_EQ(assistant["content"], "alpha\nomega");
  EXPECT_EQ(assistant["tools"][0], (nlohmann::json{{"expanded", false},
                                                   {"input", {{"path", "a"}}},
                                                   {"is_error", true},
                                                   {"name", "file_read"},
                                                   {"result", "contents"},
                                                   {"running", false}}));
  EXPECT_EQ(assistant["tools"][1]["input"],
            (nlohmann::json{{"max_depth_allowed", 48}, {"truncation", "json_depth_exceeded"}}));
  EXPECT_FALSE(assistant["tools"][1].contains("result"));
  const auto& images = body["messages"][2];
  EXPECT_EQ(images["content"], "[Image]\n[Image]");
  ASSERT_EQ(images["images"].size(), 1u);
  EXPECT_EQ(images["images"][0]["filename"], "image.jpeg");
  const std::string file_id = images["images"][0]["file_id"];
  auto served = test::get(port(), "/api/uploads/" + file_id);
  EXPECT_EQ(served.header("content-type"), "image/jpeg");
  EXPECT_EQ(served.body, "JPEG");
  // The same image is stored once, whatever the number of requests.
  EXPECT_EQ(send("GET", base() + "/session").json()["messages"][2]["images"][0]["file_id"], file_id);
  EXPECT_EQ(std::distance(fs::directory_iterator(upload_dir()), fs::directory_iterator()), 1);
  EXPECT_EQ(body["label"], nullptr);
  EXPECT_EQ(body["loop_active"], false);

  auto digest = send("GET", base() + "/session/digest").json();
  EXPECT_EQ(digest["assistant_message_count"], 1);
  EXPECT_EQ(digest["message_count"], 5);
}

TEST_F(Sessions, PagingFromTheNewestEnd) {
  std::vector<Message> messages;
  for (int i = 0; i < 30; ++i) messages.push_back(Message::user("m" + std::to_string(i)));
  save_current(messages);
  struct Case {
    std::string query;
    std::size_t count;
    std::uint64_t oldest;
    bool has_more;
  };
  const std::vector<Case> cases = {{"limit=10&before=25", 10, 15, true}, {"limit=0", 1, 29, true},
                                   {"limit=5000", 30, 0, false},         {"limit=abc", 30, 0, false},
                                   {"limit=-3", 30, 0, false},           {"before=0", 0, 0, false},
                                   {"before=99", 30, 0, false},          {"limit=%2B4", 4, 26, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto body = send("GET", base() + "/session?" + c.query).json();
    EXPECT_EQ(body["messages"].size(), c.count);
    EXPECT_EQ(body["oldest_index"], c.oldest);
    EXPECT_EQ(body["has_more"], c.has_more);
    EXPECT_EQ(body["total_visible_messages"], 30);
  }
}

TEST_F(Sessions, AMissingSessionAndBadIds) {
  auto empty = send("GET", base() + "/session").json();
  EXPECT_EQ(empty["session_id"], kernel->registry().get(agent)->session_id.to_string());
  EXPECT_EQ(empty["messages"], nlohmann::json::array());
  EXPECT_FALSE(empty.contains("label"));
  injecting->running = agent;
  EXPECT_EQ(send("GET", base() + "/session/digest").json()["loop_active"], true);

  const std::string other = types::AgentId::generate().to_string();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/agents/researcher/session", 400, "Invalid agent ID"},
      {"GET", "/api/agents/" + other + "/session/digest", 404, "Agent not found"},
      {"GET", "/api/agents/researcher/sessions", 400, "Invalid agent ID"},
      {"DELETE", "/api/agents/" + other + "/history", 404, "Agent not found"},
      {"POST", base() + "/sessions/not-a-session/switch", 400, "Invalid session ID"},
      {"POST", "/api/agents/bad/sessions/also-bad/switch", 400, "Invalid agent ID"},
      {"DELETE", "/api/sessions/nope", 400, "Invalid session ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = send(c.method, c.target);
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  EXPECT_FALSE(send("DELETE", "/api/agents/" + other + "/history").json().contains("hint"));
}

TEST_F(Sessions, LifecycleRoutesReportTheKernelsErrorText) {
  // This kernel does not provide the session lifecycle operations.
  struct Case {
    std::string method, suffix, body;
    std::string error, detail;
  };
  const std::vector<Case> cases = {
      {"GET", "/sessions", "", "List sessions failed", "Listing an agent's sessions is not available in this build"},
      {"POST", "/sessions", "{}", "Create session failed", "Creating a session is not available in this build"},
      {"POST", "/sessions/" + types::SessionId::generate().to_string() + "/switch", "", "Switch session failed",
       "Switching sessions is not available in this build"},
      {"POST", "/session/reset", "", "Session reset failed", "Resetting a session is not available in this build"},
      {"DELETE", "/history", "", "Clear history failed", "Clearing an agent's history is not available in this build"},
      {"POST", "/session/compact", "", "Session compaction failed",
       "Session compaction is not available in this build"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, base() + c.suffix, c.body);
    ASSERT_EQ(r.status, 500u) << c.suffix;
    EXPECT_EQ(r.json()["error"], c.error);
    EXPECT_EQ(r.json()["detail"], c.detail);
  }
}

TEST_F(Sessions, GlobalListDeleteLabelsAndLookupByLabel) {
  auto current = save_current({Message::user("hi")});
  auto other = *store().create_session_with_label(agent, std::string("Notes"));
  auto listed = send("GET", "/api/sessions").json()["sessions"];
  ASSERT_EQ(listed.size(), 2u);

  struct LabelCase {
    std::string body;
    unsigned status;
    nlohmann::json label;
    std::string detail;
  };
  const std::vector<LabelCase> labels = {
      {R"({"label":"  trip plans "})", 200, "  trip plans ", ""},
      {R"({"label":7})", 200, nullptr, ""},
      {R"({})", 200, nullptr, ""},
      {R"({"label":"   "})", 400, {}, "Invalid input: Session label must be 1-128 chars"},
      {R"({"label":"a/b"})", 400, {}, "Invalid input: Session label contains invalid chars"},
      {"{\"label\":\"" + std::string(128, 'x') + "\"}", 200, std::string(128, 'x'), ""},
  };
  std::string upper = other.id.to_string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& c : labels) {
    SCOPED_TRACE(c.body);
    auto r = send("PUT", "/api/sessions/" + upper + "/label", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["label"], c.label);
      EXPECT_EQ(r.json()["session_id"], upper);
    } else {
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
  }
  ASSERT_EQ(send("PUT", "/api/sessions/" + other.id.to_string() + "/label", R"({"label":" spaced "})").status, 200u);
  auto found = send("GET", "/api/agents/researcher/sessions/by-label/%20spaced%20");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(found.json()["session_id"], other.id.to_string());
  EXPECT_EQ(send("GET", "/api/agents/researcher/sessions/by-label/Spaced").json()["error"], "Session not found");
  EXPECT_EQ(send("GET", "/api/agents/nobody/sessions/by-label/x").json()["detail"],
            "No agent matches UUID or name 'nobody'.");

  // Deleting the current session leaves the agent a new empty one, saved with the agent.
  auto deleted = send("DELETE", "/api/sessions/" + current.id.to_string());
  EXPECT_EQ(deleted.body, R"({"session_id":")" + current.id.to_string() + R"(","status":"deleted"})");
  const auto now = kernel->registry().get(agent)->session_id;
  EXPECT_NE(now, current.id);
  auto fresh = store().get_session(now);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_TRUE((*fresh)->messages.empty());
  EXPECT_EQ(send("DELETE", "/api/sessions/" + types::SessionId::generate().to_string()).status, 200u);
}

TEST_F(Sessions, AnUnreadableStoreIsAnErrorNotAnEmptyList) {
  auto conn = store().pool()->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec("DROP TABLE sessions"));
  auto r = send("GET", "/api/sessions");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.json()["error"], "Session list failed");
}

TEST_F(Sessions, KeyValueRoutesShareOneNamespaceWhateverThePathSays) {
  struct Put {
    std::string key, body;
    nlohmann::json stored;
  };
  const std::vector<Put> puts = {{"a2", R"({"value":{"a":1}})", {{"a", 1}}},
                                 {"a10", R"({"a":1})", {{"a", 1}}},
                                 {"B", "7", 7},
                                 {"n", R"({"value":null})", nullptr},
                                 {"sp ace", R"("text")", "text"}};
  for (const auto& p : puts) {
    auto r = send("PUT", "/api/memory/agents/x/kv/" + (p.key == "sp ace" ? std::string("sp%20ace") : p.key), p.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json(), (nlohmann::json{{"key", p.key}, {"status", "stored"}}));
    auto got = send("GET", "/api/memory/agents/" + agent.to_string() + "/kv/" +
                               (p.key == "sp ace" ? std::string("sp%20ace") : p.key));
    EXPECT_EQ(got.json()["value"], p.stored) << p.key;
  }
  auto listed = send("GET", "/api/memory/agents/anything/kv").json()["kv_pairs"];
  std::vector<std::string> keys;
  for (const auto& item : listed) keys.push_back(item["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a10", "a2", "n", "sp ace"}));
  auto missing = send("GET", "/api/memory/agents/x/kv/never");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json()["detail"], "No value stored for key 'never'.");
  EXPECT_EQ(send("DELETE", "/api/memory/agents/x/kv/never").json(),
            (nlohmann::json{{"key", "never"}, {"status", "deleted"}}));
  EXPECT_EQ(send("PUT", "/api/memory/agents/x/kv/k", "not json").status, 400u);
}

TEST_F(Sessions, SideRemarksRedirectsAndTheEditorContext) {
  EXPECT_EQ(send("POST", base() + "/btw", R"({"text":"  look left  "})").status, 409u);
  auto not_running = send("POST", base() + "/redirect", R"({"text":"go"})").json();
  EXPECT_EQ(not_running["detail"],
            "No agent loop is currently active for this agent. Send a normal message first, then use /redirect while "
            "it is running.");
  injecting->running = agent;
  EXPECT_EQ(send("POST", base() + "/btw", R"({"text":"  look left  "})").body, R"({"status":"injected"})");
  EXPECT_EQ(send("POST", base() + "/redirect", R"({"text":"go"})").body, R"({"status":"redirected"})");
  EXPECT_EQ(injecting->remarks, (std::vector<std::string>{"btw:look left", "redirect:go"}));
  EXPECT_EQ(send("POST", base() + "/btw", R"({"text":"   "})").json()["error"], "Empty context");
  EXPECT_EQ(send("POST", base() + "/redirect", R"({"text":"   "})").json()["error"], "Empty directive");
  EXPECT_EQ(send("POST", "/api/agents/nope/btw", R"({"text":""})").json()["error"], "Invalid agent ID");
  EXPECT_EQ(send("POST", base() + "/btw", R"({})").status, 422u);

  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({})", 400, "Empty payload"},
      {R"({"workspace_root":"/w"})", 400, "Empty payload"},
      {"{\"active_uri\":\"a\",\"selection\":\"" + std::string(16385, 's') + "\"}", 400, "Selection too large"},
      {"{\"selection\":\"" + std::string(16384, 's') + "\"}", 200, ""},
      {R"({"uri":"file:///b","active_uri":"file:///a"})", 200, ""},
      {R"({"uri":"file:///only"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = send("POST", base() + "/editor-context", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json()["error"], c.error);
    }
  }
  auto stored = send("GET", "/api/memory/agents/x/kv/kestovan:editor_bridge:" + agent.to_string()).json()["value"];
  EXPECT_EQ(stored["active_uri"], "file:///only");
  EXPECT_EQ(stored["selection"], "");
  EXPECT_EQ(stored["workspace_root"], "");
  EXPECT_TRUE(stored["received_at_ms"].is_number_integer());
}

}  // namespace
}  // namespace kestovan::api
