#include "kestovan/memory/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "memory_fixture.hpp"
#include "support/expected.hpp"

namespace kestovan::memory {
namespace {

using types::Message;

PersistedInferControlPlane plane(const std::string& url, const base::Uuid& id) {
  PersistedInferControlPlane p;
  p.infer_session_id = id;
  p.bundle_version = 3;
  p.bundle_content_hash = "bh";
  p.static_fingerprint = "fp";
  p.infer_base_url = url;
  return p;
}

class SessionStoreTest : public testing::SubstrateTest {
 protected:
  SessionStore& store() { return substrate->sessions(); }
  types::AgentId agent = types::AgentId::generate();
};

TEST_F(SessionStoreTest, SaveAndLoadRoundTripEveryStoredField) {
  Session s = Session::new_chat(types::SessionId::generate(), agent);
  s.messages = {Message::user("hi"), Message::assistant("hello")};
  s.context_window_tokens = 4096;
  s.label = "work";
  s.infer_control_plane = plane("http://svc/v1", base::Uuid::v4());
  s.sticky_workflow = nlohmann::json{{"ceiling", 3}};
  s.last_tool_activity_unix_ms = 1700000000123;
  ASSERT_TRUE(store().save_session(s));
  EXPECT_EQ(text("SELECT created_at = updated_at FROM sessions"), "1");

  auto loaded = store().get_session(s.id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().to_string());
  EXPECT_EQ((*loaded)->agent_id, agent);
  EXPECT_EQ((*loaded)->messages, s.messages);
  EXPECT_EQ((*loaded)->context_window_tokens, 4096u);
  EXPECT_EQ((*loaded)->label, "work");
  EXPECT_EQ((*loaded)->infer_control_plane, s.infer_control_plane);
  EXPECT_EQ((*loaded)->sticky_workflow, s.sticky_workflow);
  EXPECT_EQ((*loaded)->last_tool_activity_unix_ms, 1700000000123);
  EXPECT_NE((*loaded)->one_time_tool_grants, s.one_time_tool_grants);

  // A later save keeps agent_id and created_at.
  Session changed = s;
  changed.agent_id = types::AgentId::generate();
  changed.label.reset();
  ASSERT_TRUE(store().save_session(changed));
  EXPECT_EQ(text("SELECT agent_id FROM sessions"), agent.to_string());
  EXPECT_EQ(scalar("SELECT label IS NULL FROM sessions"), 1);

  auto by_label = store().find_session_by_label(agent, "work");
  ASSERT_TRUE(by_label);
  EXPECT_FALSE(*by_label);
  ASSERT_TRUE(store().set_session_label(s.id, "Work"));
  EXPECT_FALSE(*store().find_session_by_label(agent, "work"));
  EXPECT_TRUE(*store().find_session_by_label(agent, "Work"));
  EXPECT_FALSE(*store().find_session_by_label(types::AgentId::generate(), "Work"));
  EXPECT_FALSE(*store().get_session(types::SessionId::generate()));
}

TEST_F(SessionStoreTest, ListingsAndDeletes) {
  auto first = store().create_session(agent);
  ASSERT_TRUE(first);
  exec("UPDATE sessions SET created_at = '2020-01-01T00:00:00+00:00'");
  auto second = store().create_session_with_label(agent, "b");
  ASSERT_TRUE(second);
  auto others = store().create_session(types::AgentId::generate());
  ASSERT_TRUE(others);
  auto list = store().list_agent_sessions(agent);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["session_id"], second->id.to_string());
  EXPECT_EQ((*list)[0].dump().substr(0, 14), R"({"created_at":)");
  EXPECT_EQ((*list)[1]["label"], nullptr);
  EXPECT_THAT(store().list_sessions(), test::HoldsValue(::testing::SizeIs(3u)));

  ASSERT_TRUE(store().append_canonical(agent, {Message::user("x")}));
  ASSERT_TRUE(store().delete_agent_sessions(agent));
  EXPECT_THAT(store().list_agent_sessions(agent), test::HoldsValue(::testing::IsEmpty()));
  EXPECT_THAT(store().list_sessions(), test::HoldsValue(::testing::SizeIs(1u)));
  EXPECT_THAT(
      store().load_canonical(agent),
      test::HoldsValue(::testing::Field(&CanonicalSession::messages, ::testing::SizeIs(1u))));  // canonical stays
  ASSERT_TRUE(store().delete_session(others->id));
  ASSERT_TRUE(store().delete_session(others->id));
}

TEST_F(SessionStoreTest, ControlPlaneColumnRules) {
  auto s = store().create_session(agent);
  ASSERT_TRUE(s);
  const std::string where = " WHERE id = '" + s->id.to_string() + "'";
  struct Case {
    const char* stored;
    bool ok;
    bool present;
  };
  const std::string full = R"({"infer_session_id":"6f1c1b4e-5b0a-4b8e-9a51-0d6a1e2f3a4b","bundle_version":1,)"
                           R"("bundle_content_hash":"h","static_fingerprint":"f","infer_base_url":"u")";
  const std::vector<std::pair<std::string, std::pair<bool, bool>>> cases = {
      {"NULL", {true, false}},
      {"''", {true, false}},
      {"'   '", {true, false}},
      {"'{'", {false, false}},
      {"'" + full + "}'", {true, true}},
      {"'" + full + R"(,"extra":1})" + "'", {true, true}},
      {R"('{"infer_session_id":"6f1c1b4e-5b0a-4b8e-9a51-0d6a1e2f3a4b","bundle_version":1,"static_fingerprint":"f","infer_base_url":"u"}')",
       {false, false}},
      {"'null'", {false, false}},
  };
  for (const auto& [stored, expect] : cases) {
    SCOPED_TRACE(stored);
    exec("UPDATE sessions SET infer_control_plane_json = " + stored + where);
    auto r = store().get_session(s->id);
    ASSERT_EQ(r.has_value(), expect.first) << (r ? "" : r.error().to_string());
    if (r) {
      EXPECT_EQ((*r)->infer_control_plane.has_value(), expect.second);
    } else {
      EXPECT_EQ(r.error().kind(), types::DuskwellError::Kind::Serialization);
    }
  }
}

TEST_F(SessionStoreTest, CollectedControlPlanesAreDistinctByServiceAndSession) {
  const auto id = base::Uuid::v4();
  for (const char* url : {"http://svc/v1", "http://svc/v1/", "http://svc/v1//"}) {
    Session s = Session::new_chat(types::SessionId::generate(), agent);
    s.infer_control_plane = plane(url, id);
    ASSERT_TRUE(store().save_session(s));
  }
  Session other = Session::new_chat(types::SessionId::generate(), agent);
  other.infer_control_plane = plane("http://svc/v1", base::Uuid::v4());
  ASSERT_TRUE(store().save_session(other));
  auto planes = store().collect_infer_control_planes_for_agent(agent);
  ASSERT_TRUE(planes);
  EXPECT_EQ(planes->size(), 2u);
  EXPECT_THAT(store().collect_infer_control_planes_for_agent(types::AgentId::generate()),
              test::HoldsValue(::testing::IsEmpty()));
  exec("UPDATE sessions SET infer_control_plane_json = char(9) WHERE id = '" + other.id.to_string() + "'");
  EXPECT_THAT(store().collect_infer_control_planes_for_agent(agent), test::HoldsValue(::testing::SizeIs(1u)));
  exec("UPDATE sessions SET infer_control_plane_json = 'nope' WHERE id = '" + other.id.to_string() + "'");
  EXPECT_FALSE(store().collect_infer_control_planes_for_agent(agent));
}

TEST_F(SessionStoreTest, TolerantAndStrictColumnReads) {
  auto s = store().create_session(agent);
  const std::string where = " WHERE id = '" + s->id.to_string() + "'";
  // TEXT affinity turns a planted integer into text, so a blob stands in for a cell of the
  // wrong storage class.
  exec("UPDATE sessions SET label = X'3432', last_tool_activity_unix_ms = 'soon'" + where);
  auto loaded = store().get_session(s->id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->label);
  EXPECT_FALSE((*loaded)->last_tool_activity_unix_ms);
  auto listing = store().list_agent_sessions(agent);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), types::DuskwellError::Kind::Memory);

  exec("UPDATE sessions SET label = NULL, context_window_tokens = NULL" + where);
  auto null_tokens = store().get_session(s->id);
  ASSERT_FALSE(null_tokens);
  EXPECT_EQ(null_tokens.error().kind(), types::DuskwellError::Kind::Memory);
}

TEST_F(SessionStoreTest, BadMessageBlobsAreErrorsNeverCrashes) {
  auto s = store().create_session(agent);
  ASSERT_TRUE(s);
  Session full = *s;
  full.messages = {Message::user("hello"), Message::assistant("world")};
  ASSERT_TRUE(store().save_session(full));
  const std::string hex = text("SELECT hex(messages) FROM sessions");
  const std::string where = " WHERE id = '" + s->id.to_string() + "'";
  // Every truncation of a valid blob, plus hostile nesting far past the decoder's limit.
  std::vector<std::string> blobs;
  for (std::size_t cut = 2; cut < hex.size(); cut += 2) blobs.push_back(hex.substr(0, cut));
  blobs.push_back(std::string(200000, '9') + "1");  // 0x99... : arrays nested ~100,000 deep
  blobs.push_back("C1");                            // reserved MessagePack byte
  for (const auto& b : blobs) {
    exec("UPDATE sessions SET messages = X'" + (b.size() % 2 ? b + "0" : b) + "'" + where);
    auto r = store().get_session(s->id);
    ASSERT_FALSE(r) << b.substr(0, 40);
    EXPECT_EQ(r.error().kind(), types::DuskwellError::Kind::Serialization);
    auto listing = store().list_agent_sessions(agent);
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)[0]["message_count"], 0);
  }
}

TEST_F(SessionStoreTest, JsonlMirror) {
  Session s = Session::new_chat(types::SessionId::generate(), agent);
  Message tool;
  tool.role = types::Role::Assistant;
  tool.content = types::MessageContent(types::MessageContent::Blocks{
      types::ContentBlock(types::ContentBlock::Text{"a", std::nullopt}),
      types::ContentBlock(types::ContentBlock::Text{"b", std::nullopt}),
      types::ContentBlock(types::ContentBlock::Thinking{std::string(300, 't')}),
      types::ContentBlock(types::ContentBlock::ToolUse{"id1", "shell", {{"cmd", "ls"}}, std::nullopt})});
  s.messages = {Message::user("hi"), tool};
  const auto folder = dir.path() / "ws" / "sessions";
  ASSERT_TRUE(store().write_jsonl_mirror(s, folder));
  std::ifstream in(folder / (s.id.to_string() + ".jsonl"));
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_FALSE(std::getline(in, l3));
  auto j1 = nlohmann::json::parse(l1);
  auto j2 = nlohmann::json::parse(l2);
  EXPECT_EQ(l1.substr(0, 13), R"({"timestamp":)");
  EXPECT_EQ(j1["role"], "user");
  EXPECT_FALSE(j1.contains("tool_use"));
  EXPECT_EQ(j2["content"], "a\nb\n[thinking: " + std::string(200, 't') + "]");
  EXPECT_EQ(j2["tool_use"][0]["name"], "shell");
  EXPECT_EQ(j1["timestamp"], j2["timestamp"]);
}

}  // namespace
}  // namespace kestovan::memory
