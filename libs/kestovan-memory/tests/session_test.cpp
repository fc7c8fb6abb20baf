#include "kestovan/memory/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "memory_fixture.hpp"
#include "support/expected.hpp"
#include "support/log_capture.hpp"
#include "support/values.hpp"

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

// An assistant message calling `tool` with arguments nested `depth` arrays deep inside {"a": ...}.
Message deep_tool_call(std::size_t depth) {
  std::string text = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  // Moved, never copied: copying a JSON value this deep recurses once per level.
  types::ContentBlock::ToolUse use{"call_1", "file_list", nlohmann::json::parse(text), std::nullopt};
  types::MessageContent::Blocks blocks;
  blocks.emplace_back(std::move(use));
  Message m;
  m.role = types::Role::Assistant;
  m.content = std::move(blocks);
  return m;
}

// The stored form of that message as the store wrote it before it bounded its values.
base::Value deep_tool_call_value(std::size_t depth) {
  base::Value input = base::Value::array();
  for (std::size_t i = 1; i < depth; ++i) {
    base::Value outer = base::Value::array();
    outer.push(std::move(input));
    input = std::move(outer);
  }
  base::Value args = base::Value::map();
  args.set("a", std::move(input));
  base::Value block = base::Value::map();
  block.set("type", base::Value::from_string("tool_use"));
  block.set("id", base::Value::from_string("call_1"));
  block.set("name", base::Value::from_string("file_list"));
  block.set("input", std::move(args));
  base::Value content = base::Value::array();
  content.push(std::move(block));
  base::Value m = base::Value::map();
  m.set("role", base::Value::from_string("assistant"));
  m.set("content", std::move(content));
  return m;
}

// The stored list is written straight from the messages; its bytes stay those of the list of
// the messages' Value trees, which stored sessions were written with.
TEST(EncodeMessages, BytesOfTheValueTreeList) {
  namespace t = types;
  Message blocks;
  blocks.role = t::Role::Assistant;
  blocks.content = t::MessageContent(t::MessageContent::Blocks{
      t::ContentBlock(t::ContentBlock::Text{"hi", nlohmann::json{{"signature", "s"}}}),
      t::ContentBlock(t::ContentBlock::Image{"image/png", "AAAA"}),
      t::ContentBlock(t::ContentBlock::ToolUse{"u1", "file_list", {{"path", "."}, {"depth", 2}}, std::nullopt}),
      t::ContentBlock(t::ContentBlock::ToolResult{"u1", "file_list", std::string(5000, 'r'), true}),
      t::ContentBlock(t::ContentBlock::Thinking{"hmm"}), t::ContentBlock(t::ContentBlock::Unknown{})});
  blocks.host_meta = nlohmann::json{{"input_tokens", 12}, {"graph_memory_receipt", {{"hash", "ab"}, {"n", -1.5}}}};
  blocks.visibility = t::Visibility::LlmOnly;
  Message called = Message::user("go");
  t::OrchestrationContext ctx;
  ctx.orchestrator_id = t::AgentId::generate();
  ctx.call_chain = {t::AgentId::generate()};
  ctx.shared_vars = {{"k", nlohmann::json::array({1, "two"})}};
  ctx.pattern = t::OrchestrationPattern::MapReduce{"job", t::MapReducePhase::Reduce, 3};
  ctx.trace_id = "trace";
  called.orchestration_ctx = std::move(ctx);
  const std::vector<Message> messages = {Message::user("h\xC3\xA9llo"), blocks, called, Message::assistant("")};

  base::Value list = base::Value::array();
  for (const auto& m : messages) list.push(base::to_value(m, base::Format::MsgPack));
  EXPECT_EQ(test::hex(encode_messages(messages)), test::hex(base::emit_msgpack(list)));
  EXPECT_EQ(decode_messages(encode_messages(messages)), messages);
}

TEST_F(SessionStoreTest, ToolArgumentsAtTheValueBoundAreStoredAndReadBack) {
  Session s = Session::new_chat(types::SessionId::generate(), agent);
  s.messages = {Message::user("list"), deep_tool_call(base::kValueDepthLimit - 1), Message::assistant("done")};
  ASSERT_TRUE(store().save_session(s));
  auto loaded = store().get_session(s.id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().to_string());
  EXPECT_EQ((*loaded)->messages, s.messages);
}

TEST_F(SessionStoreTest, AMessageThatWouldNotReadBackIsStoredAsAMarker) {
  // Arguments past the bound: once stored as they were, every later load of the session failed.
  for (std::size_t depth : {base::kValueDepthLimit + 1, std::size_t{300}, std::size_t{20000}}) {
    SCOPED_TRACE(depth);
    test::LogCapture log("memory");
    Session s = Session::new_chat(types::SessionId::generate(), agent);
    s.messages.push_back(Message::user("list"));
    s.messages.push_back(deep_tool_call(depth));
    s.messages.push_back(Message::assistant("done"));
    ASSERT_TRUE(store().save_session(s));
    EXPECT_EQ(log.count("warning Storing a marker in place of a message nested too deeply to read back index=1 "
                        "role=assistant"),
              1u)
        << log.text();
    auto loaded = store().get_session(s.id);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().to_string());
    ASSERT_EQ((*loaded)->messages.size(), 3u);
    EXPECT_EQ((*loaded)->messages[0], s.messages[0]);
    EXPECT_EQ((*loaded)->messages[1].role, types::Role::Assistant);
    EXPECT_EQ((*loaded)->messages[1].content.text_content(), kUnreadableMessageMarker);
    EXPECT_EQ((*loaded)->messages[2], s.messages[2]);
  }
}

TEST_F(SessionStoreTest, AStoredMessageThatCannotBeReadIsReplacedAndTheRestLoads) {
  auto s = store().create_session(agent);
  ASSERT_TRUE(s);
  base::Value list = base::Value::array();
  list.push(base::to_value(Message::user("list"), base::Format::MsgPack));
  list.push(deep_tool_call_value(300));
  base::Value bad_role = base::Value::map();  // a message of a role this system has not got
  bad_role.set("role", base::Value::from_string("narrator"));
  bad_role.set("content", base::Value::from_string("x"));
  list.push(std::move(bad_role));
  list.push(base::to_value(Message::assistant("done"), base::Format::MsgPack));
  const std::string hex = test::hex(base::emit_msgpack(list));
  exec("UPDATE sessions SET messages = X'" + hex + "' WHERE id = '" + s->id.to_string() + "'");
  exec("INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, updated_at) VALUES ('" +
       agent.to_string() + "', X'" + hex + "', 0, 'old')");

  test::LogCapture log("memory");
  auto loaded = store().get_session(s->id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().to_string());
  const auto& m = (*loaded)->messages;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], Message::user("list"));
  EXPECT_EQ(m[1].role, types::Role::Assistant);
  EXPECT_EQ(m[1].content.text_content(), kUnreadableMessageMarker);
  EXPECT_EQ(m[2].content.text_content(), kUnreadableMessageMarker);
  EXPECT_EQ(m[3], Message::assistant("done"));
  EXPECT_EQ(log.count("warning Session holds messages that cannot be read; loading the rest with a marker in their "
                      "place session_id=" +
                      s->id.to_string() + " unreadable=2 error=message 1: MessagePack nesting depth limit exceeded"),
            1u)
      << log.text();

  auto listing = store().list_agent_sessions(agent);
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)[0]["message_count"], 4);
  auto canonical = store().load_canonical(agent);
  ASSERT_TRUE(canonical) << canonical.error().to_string();
  EXPECT_EQ(canonical->messages, m);
  EXPECT_FALSE(decode_messages(base::emit_msgpack(list)));  // the strict reader still refuses
}

TEST_F(SessionStoreTest, JsonlMirror) {
  Session s = Session::new_chat(types::SessionId::generate(), agent);
  Message tool;
  tool.role = types::Role::Assistant;
  tool.content = types::MessageContent(types::MessageContent::Blocks{
      types::ContentBlock(types::ContentBlock::Text{"a", std::nullopt}),
      types::ContentBlock(types::ContentBlock::Text{"b", std::nullopt}),
      types::ContentBlock(types::ContentBlock::Thinking{std::string(300, 't')}),
      types::ContentBlock(types::ContentBlock::Image{"x/a", "AA=="}),
      types::ContentBlock(types::ContentBlock::Image{"x/b", "AA=="}),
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
  EXPECT_EQ(j2["content"], "a\nb\n[thinking: " + std::string(200, 't') + "]\n[image: x/a]\n[image: x/b]");
  EXPECT_EQ(j2["tool_use"][0]["name"], "shell");
  EXPECT_EQ(j1["timestamp"], j2["timestamp"]);
}

// The mirror's bytes, line for line, with the timestamp put back to a fixed text: escapes,
// invalid UTF-8 replaced, tool blocks with their keys in sorted order.
TEST_F(SessionStoreTest, JsonlMirrorBytes) {
  Session s = Session::new_chat(types::SessionId::generate(), agent);
  Message tools;
  tools.role = types::Role::Assistant;
  tools.content = types::MessageContent(types::MessageContent::Blocks{
      types::ContentBlock(types::ContentBlock::Text{"quote \" slash \\ tab\t\x01", std::nullopt}),
      types::ContentBlock(types::ContentBlock::ToolUse{"u1", "file_list", {{"path", "."}, {"depth", 2}}, std::nullopt}),
      types::ContentBlock(types::ContentBlock::ToolResult{"u1", "file_list", "a\nb", true})});
  s.messages = {Message::user("h\xC3\xA9llo \xE2\x80\x94 bad \xFF end"), tools, Message::assistant("")};
  const auto folder = dir.path() / "mirror";
  ASSERT_TRUE(store().write_jsonl_mirror(s, folder));
  std::ifstream in(folder / (s.id.to_string() + ".jsonl"), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string stamp = nlohmann::json::parse(all.substr(0, all.find('\n')))["timestamp"].get<std::string>();
  for (std::size_t at; (at = all.find(stamp)) != std::string::npos;) all.replace(at, stamp.size(), "T");
  EXPECT_EQ(all,
            "{\"timestamp\":\"T\",\"role\":\"user\",\"content\":\"h\xC3\xA9llo \xE2\x80\x94 bad \xEF\xBF\xBD end\"}\n"
            "{\"timestamp\":\"T\",\"role\":\"assistant\",\"content\":\"quote \\\" slash \\\\ tab\\t\\u0001\","
            "\"tool_use\":[{\"id\":\"u1\",\"input\":{\"depth\":2,\"path\":\".\"},\"name\":\"file_list\",\"type\":\"tool_use\"},"
            "{\"content\":\"a\\nb\",\"is_error\":true,\"tool_use_id\":\"u1\",\"type\":\"tool_result\"}]}\n"
            "{\"timestamp\":\"T\",\"role\":\"assistant\",\"content\":\"\"}\n");
}

// Each save leaves exactly the session's lines, whether the file grew or shrank since the last.
TEST_F(SessionStoreTest, JsonlMirrorRewritesWholeFile) {
  Session s = Session::new_chat(types::SessionId::generate(), agent);
  const auto folder = dir.path() / "ws" / "sessions";
  const auto file = folder / (s.id.to_string() + ".jsonl");
  auto lines = [&] {
    std::ifstream in(file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> contents;
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      contents.push_back(nlohmann::json::parse(all.substr(start, nl - start))["content"].get<std::string>());
    EXPECT_EQ(start, all.size()) << "the file ends inside a line";
    return contents;
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> saves = {
      {{"one", "two", "three"}, "first"},
      {{"one", "two", "three", "four"}, "grown"},
      {{"a much longer first message than any before it"}, "shrunk to one longer line"},
      {{"x"}, "shrunk"},
      {{}, "emptied"},
      {{"back"}, "grown from empty"}};
  for (const auto& [texts, label] : saves) {
    s.messages.clear();
    for (const auto& t : texts) s.messages.push_back(Message::user(t));
    ASSERT_TRUE(store().write_jsonl_mirror(s, folder)) << label;
    EXPECT_EQ(lines(), texts) << label;
  }

  // A folder that cannot be made is reported, as is a file that cannot be opened.
  const auto blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(store().write_jsonl_mirror(s, blocker / "sessions"));
  const Session other = Session::new_chat(types::SessionId::generate(), agent);
  std::filesystem::create_directories(folder / (other.id.to_string() + ".jsonl"));
  EXPECT_FALSE(store().write_jsonl_mirror(other, folder));
}

}  // namespace
}  // namespace kestovan::memory
