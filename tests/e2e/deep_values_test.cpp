// A provider that answers with tool arguments nested far deeper than any real tool takes: the
// daemon must turn that call into a clear error and keep every session readable, also one
// that an earlier version stored with such a message in it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api_daemon.hpp"
#include "support/fake_provider.hpp"

namespace kestovan::e2e {
namespace {

std::string deep_arguments(std::size_t depth) {
  return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A chat-completions answer calling file_list with arguments nested `depth` deep, built as
// text: the test never holds the deep value itself.
test::FakeReply deep_tool_call_reply(std::size_t depth) {
  test::ScriptedResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body =
      R"({"id":"chatcmpl-deep","object":"chat.completion","created":0,"model":"gpt-4o-mini","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":)"
      R"({"name":"file_list","arguments":)" +
      nlohmann::json(deep_arguments(depth)).dump() +
      R"(}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":5}})";
  return test::FakeReply::raw_response(std::move(r));
}

// MessagePack text (fixstr) of a short string.
std::string mp_str(const std::string& s) { return std::string(1, static_cast<char>(0xa0 | s.size())) + s; }

// A stored message list as the store wrote it before it bounded what it stores: the user's
// turn, an assistant message whose tool arguments nest `depth` arrays deep, and an answer.
std::string stored_list_with_deep_message(std::size_t depth) {
  std::string out = "\x93";
  out += "\x82" + mp_str("role") + mp_str("user") + mp_str("content") + mp_str("go");
  out += "\x82" + mp_str("role") + mp_str("assistant") + mp_str("content") + "\x91";
  out += "\x84" + mp_str("type") + mp_str("tool_use") + mp_str("id") + mp_str("call_1") + mp_str("name") +
         mp_str("file_list") + mp_str("input") + "\x81" + mp_str("a");
  out += std::string(depth - 1, '\x91') + "\x90";
  out += "\x82" + mp_str("role") + mp_str("assistant") + mp_str("content") + mp_str("after");
  return out;
}

bool replace_session_blob(const std::filesystem::path& db, const std::string& session_id, const std::string& blob) {
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
    sqlite3_close(handle);
    return false;
  }
  sqlite3_stmt* st = nullptr;
  bool ok =
      sqlite3_prepare_v2(handle, "UPDATE sessions SET messages = ?1 WHERE id = ?2", -1, &st, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  ok = ok && sqlite3_bind_text(st, 2, session_id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
  ok = ok && sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(handle) == 1;
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return ok;
}

TEST(DeepProviderValues, ArgumentsNestedTooDeepAreACallErrorAndTheSessionStaysReadable) {
  // 20,000 levels crashed the daemon while it saved the session; 300 were saved and made the
  // session unreadable from then on, also after a restart.
  for (std::size_t depth : {std::size_t{20000}, std::size_t{300}}) {
    SCOPED_TRACE(depth);
    test::FakeProvider provider;
    provider.push(deep_tool_call_reply(depth));
    provider.push(test::FakeReply::text("Here are the files"));
    ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
    ASSERT_NE(d.port, 0) << d.daemon->log();
    const std::string agent = d.assistant_id();
    ASSERT_FALSE(agent.empty());

    auto turn = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"list the files"})");
    EXPECT_NE(turn.status, 200u) << turn.body;
    EXPECT_NE(turn.body.find("tool call arguments nested deeper than 256 levels"), std::string::npos) << turn.body;
    ASSERT_TRUE(d.daemon->running()) << d.daemon->log();
    for (const std::string path : {"/session", "/session/digest"}) {
      auto read = d.get("/api/agents/" + agent + path);
      EXPECT_EQ(read.status, 200u) << path << " " << read.body;
    }

    auto next = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"try again"})");
    EXPECT_EQ(next.status, 200u) << next.body;
    d.daemon->signal(SIGTERM);
    ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
    d.restart("daemon-2.log");
    ASSERT_NE(d.port, 0) << d.daemon->log();
    auto session = d.get("/api/agents/" + agent + "/session");
    ASSERT_EQ(session.status, 200u) << session.body;
    EXPECT_EQ(nlohmann::json::parse(session.body)["messages"].back()["content"], "Here are the files");
    d.daemon->signal(SIGTERM);
    EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  }
}

TEST(DeepProviderValues, AStoredSessionWithAnUnreadableMessageLoadsTheRest) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("first answer"));
  provider.push(test::FakeReply::text("second answer"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_EQ(d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"hello"})").status, 200u);
  auto before = nlohmann::json::parse(d.get("/api/agents/" + agent + "/session").body);
  const std::string session_id = before["session_id"];
  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();

  ASSERT_TRUE(replace_session_blob(d.root.path() / "home" / "data" / "duskwell.db", session_id,
                                   stored_list_with_deep_message(300)));
  d.restart("daemon-2.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();

  auto read = d.get("/api/agents/" + agent + "/session");
  ASSERT_EQ(read.status, 200u) << read.body;
  auto session = nlohmann::json::parse(read.body);
  EXPECT_EQ(session["session_id"], session_id);
  ASSERT_EQ(session["messages"].size(), 3u) << session.dump();
  EXPECT_EQ(session["messages"][0]["content"], "go");
  EXPECT_EQ(session["messages"][1]["content"], "[unreadable message omitted]");
  EXPECT_EQ(session["messages"][2]["content"], "after");
  EXPECT_EQ(d.get("/api/agents/" + agent + "/session/digest").status, 200u);
  EXPECT_TRUE(d.daemon->wait_for_log("Session holds messages that cannot be read; loading the rest with a marker"))
      << d.daemon->log();

  // The next turn works and saves a session that reads back whole.
  auto turn = d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"and now?"})");
  EXPECT_EQ(turn.status, 200u) << turn.body;
  auto after = nlohmann::json::parse(d.get("/api/agents/" + agent + "/session").body);
  EXPECT_EQ(after["messages"].back()["content"], "second answer");
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
