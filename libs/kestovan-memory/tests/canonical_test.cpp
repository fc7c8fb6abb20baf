#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "kestovan/base/value.hpp"
#include "memory_fixture.hpp"
#include "support/expected.hpp"
#include "support/values.hpp"

namespace kestovan::memory {
namespace {

using types::Message;
using types::MessageContent;

std::vector<Message> numbered(int from, int count) {
  std::vector<Message> out;
  for (int i = from; i < from + count; ++i) out.push_back(Message::user("m" + std::to_string(i)));
  return out;
}

class CanonicalTest : public testing::SubstrateTest {
 protected:
  SessionStore& store() { return substrate->sessions(); }
  types::AgentId agent = types::AgentId::generate();
};

TEST_F(CanonicalTest, LoadWithoutARowWritesNothing) {
  auto s = store().load_canonical(agent);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->messages.empty());
  EXPECT_EQ(s->compaction_cursor, 0u);
  EXPECT_FALSE(s->compacted_summary);
  EXPECT_TRUE(s->updated_at.ends_with("+00:00"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM canonical_sessions"), 0);
  auto ctx = store().canonical_context(agent);
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->first);
  EXPECT_TRUE(ctx->second.empty());
  EXPECT_THAT(store().canonical_summary(agent), test::HoldsValue(std::optional<std::string>()));
  ASSERT_TRUE(store().append_canonical(agent, {}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM canonical_sessions"), 1);
}

TEST_F(CanonicalTest, CompactionKeepsTheNewestFiftyAndSummarisesTheRest) {
  ASSERT_TRUE(store().append_canonical(agent, numbered(0, 100)));
  auto s = store().load_canonical(agent);
  ASSERT_THAT(s, test::HoldsValue());
  ASSERT_EQ(s->messages.size(), 100u);
  EXPECT_FALSE(s->compacted_summary);

  auto after = store().append_canonical(agent, numbered(100, 1));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->messages.size(), 50u);
  EXPECT_EQ(after->messages.front().content.text_content(), "m51");
  EXPECT_EQ(after->compaction_cursor, 0u);
  const std::string& summary = *after->compacted_summary;
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 50);  // 51 lines
  EXPECT_TRUE(summary.starts_with("User: m0\nUser: m1\n"));
  EXPECT_TRUE(summary.ends_with("User: m50"));
  // What was saved is what loads.
  auto reloaded = store().load_canonical(agent);
  ASSERT_THAT(reloaded, test::HoldsValue());
  EXPECT_EQ(reloaded->messages, after->messages);
  EXPECT_EQ(reloaded->compacted_summary, after->compacted_summary);
}

TEST_F(CanonicalTest, ThresholdSplitPoints) {
  ASSERT_TRUE(store().append_canonical(agent, numbered(0, 30), 10));
  EXPECT_THAT(
      store().load_canonical(agent),
      test::HoldsValue(::testing::Field(&CanonicalSession::messages, ::testing::SizeIs(30u))));  // split point 0
  auto other = types::AgentId::generate();
  auto s = store().append_canonical(other, numbered(0, 60), 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->messages.size(), 50u);
  EXPECT_EQ(std::count(s->compacted_summary->begin(), s->compacted_summary->end(), '\n'), 9);
}

TEST_F(CanonicalTest, SummaryLinesAreCutOnCharacterBoundariesAndCapped) {
  std::vector<Message> msgs;
  msgs.push_back(Message::user(std::string(300, 'a')));
  msgs.push_back(Message::assistant(std::string(200, 'b')));
  msgs.push_back(Message::user(std::string(199, 'c') + "\xc3\xa9"));  // byte 200 inside é
  types::Message tool_only;
  tool_only.role = types::Role::User;
  tool_only.content = types::MessageContent(
      types::MessageContent::Blocks{types::ContentBlock(types::ContentBlock::ToolResult{"t1", "shell", "out", false})});
  msgs.push_back(tool_only);
  auto more = numbered(0, 50);
  msgs.insert(msgs.end(), more.begin(), more.end());
  auto s = store().append_canonical(agent, msgs, 10);
  ASSERT_TRUE(s);
  const std::string& summary = *s->compacted_summary;
  // Split point 4: the three texts are summarised, the tool-only message adds no line.
  EXPECT_EQ(summary, "User: " + std::string(200, 'a') + "...\nAssistant: " + std::string(200, 'b') +
                         "\nUser: " + std::string(199, 'c') + "...");

  // A long existing summary keeps only its last 4,000 bytes.
  auto capped = types::AgentId::generate();
  ASSERT_TRUE(
      store().store_llm_summary(capped, std::string(1000, 'x') + std::string(1500, 'y') + std::string(1490, 'z'), {}));
  auto c = store().append_canonical(capped, numbered(0, 52), 10);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->compacted_summary->size(), 4000u);
  EXPECT_TRUE(c->compacted_summary->ends_with("\nUser: m0\nUser: m1"));
}

TEST_F(CanonicalTest, ContextWindowAndLlmSummary) {
  ASSERT_TRUE(store().append_canonical(agent, numbered(0, 8)));
  auto ctx = store().canonical_context(agent, 5);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->second.size(), 5u);
  EXPECT_EQ(ctx->second.front().content.text_content(), "m3");
  EXPECT_THAT(store().canonical_context(agent, 0),
              test::HoldsValue(::testing::Pair(::testing::_, ::testing::IsEmpty())));

  ASSERT_TRUE(store().store_llm_summary(agent, "word", numbered(100, 2)));
  auto s = store().load_canonical(agent);
  ASSERT_THAT(s, test::HoldsValue());
  EXPECT_EQ(s->compacted_summary, "word");
  EXPECT_EQ(s->messages, numbered(100, 2));
  EXPECT_THAT(store().canonical_summary(agent), test::HoldsValue(std::optional<std::string>("word")));
  ASSERT_TRUE(store().delete_canonical_session(agent));
  ASSERT_TRUE(store().delete_canonical_session(agent));
  EXPECT_THAT(store().load_canonical(agent),
              test::HoldsValue(::testing::Field(&CanonicalSession::messages, ::testing::IsEmpty())));
}

TEST_F(CanonicalTest, LegacyPositionalRowsAreRecoveredAndRewritten) {
  // [[ "user", "hello", {"k":1} ]] in the positional form of earlier versions.
  base::Value msg = base::Value::array();
  msg.push(base::Value::from_string("user"));
  msg.push(base::Value::from_string("hello"));
  base::Value meta = base::Value::map();
  meta.set("k", base::Value::from_uint(1));
  msg.push(meta);
  base::Value list = base::Value::array();
  list.push(msg);
  exec("INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, updated_at) VALUES ('" +
       agent.to_string() + "', X'" + test::hex(base::emit_msgpack(list)) + "', 0, 'old')");

  auto s = store().load_canonical(agent);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->messages.size(), 1u);
  EXPECT_EQ(s->messages[0].content.text_content(), "hello");
  EXPECT_EQ(s->messages[0].host_meta, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(s->updated_at, "old");
  // The row now holds the named form.
  auto c = substrate->pool()->acquire();
  auto st = (*c)->prepare("SELECT messages FROM canonical_sessions");
  ASSERT_TRUE(*st->step());
  auto decoded = decode_messages(st->column_blob_view(0));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, s->messages);
}

TEST_F(CanonicalTest, BlobInNeitherFormFailsEveryReadAndIsNeverRewritten) {
  exec("INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, updated_at) VALUES ('" +
       agent.to_string() + "', X'9281', 0, 'old')");  // truncated array
  auto s = store().load_canonical(agent);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), types::DuskwellError::Kind::Serialization);
  EXPECT_TRUE(s.error().text().starts_with("canonical_sessions decode failed even with legacy fallback: "))
      << s.error().text();
  EXPECT_FALSE(store().append_canonical(agent, numbered(0, 1)));
  EXPECT_FALSE(store().canonical_context(agent));
  // The summary alone never reads the messages.
  EXPECT_THAT(store().canonical_summary(agent), test::HoldsValue(std::optional<std::string>()));
  EXPECT_EQ(text("SELECT hex(messages) FROM canonical_sessions"), "9281");
}

// Two threads appending to one agent's canonical session: every message lands, through the
// full append and through the turn's.
TEST_F(CanonicalTest, ConcurrentAppendsToOneAgentLoseNothing) {
  constexpr int kPerThread = 40;
  const std::vector<std::function<bool(const types::AgentId&, const std::vector<Message>&)>> appenders = {
      [&](const types::AgentId& a, const std::vector<Message>& m) {
        return store().append_canonical(a, m, 100000).has_value();
      },
      [&](const types::AgentId& a, const std::vector<Message>& m) {
        return substrate->append_canonical(a, m, 100000).has_value();
      }};
  for (std::size_t way = 0; way < appenders.size(); ++way) {
    const types::AgentId target = types::AgentId::generate();
    std::atomic<int> errors{0};
    auto writer = [&](int base) {
      for (int i = 0; i < kPerThread; ++i) {
        if (!appenders[way](target, numbered(base + i, 1))) ++errors;
      }
    };
    std::thread a(writer, 0), b(writer, 1000);
    a.join();
    b.join();
    EXPECT_EQ(errors.load(), 0) << "way " << way;
    auto s = store().load_canonical(target);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->messages.size(), static_cast<std::size_t>(2 * kPerThread)) << "way " << way;
    std::set<std::string> texts;
    for (const auto& m : s->messages) texts.insert(m.content.text_content());
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(2 * kPerThread)) << "way " << way;
  }
}

// One turn's messages: the user's text, a tool call, its result and the answer with metadata.
std::vector<Message> turn_messages(int turn) {
  using A = types::ContentBlockAlternatives;
  const std::string n = std::to_string(turn);
  Message call;
  call.role = types::Role::Assistant;
  call.content = MessageContent::Blocks{
      types::ContentBlock{A::Text{"looking " + n, std::nullopt}},
      types::ContentBlock{A::ToolUse{"call_" + n, "file_list", {{"path", "."}, {"depth", turn}}, std::nullopt}}};
  Message result;
  result.role = types::Role::User;
  result.content = MessageContent::Blocks{types::ContentBlock{A::ToolResult{"call_" + n, "file_list", "a.txt", false}}};
  Message answer = Message::assistant("done " + n + " \xc3\xa9");
  answer.host_meta = nlohmann::json{{"input_tokens", turn}, {"turn_wall_ms", nullptr}, {"ratio", 0.25}};
  return {Message::user("turn " + n), call, result, answer};
}

// The turn's append (the substrate's) extends a list it stored itself in place; every row it
// leaves is byte for byte the row the full read-change-write append leaves, across the
// header's size steps and the compactions.
TEST_F(CanonicalTest, TheTurnsAppendStoresWhatTheFullAppendStores) {
  const types::AgentId full = types::AgentId::generate();
  auto row = [&](const types::AgentId& a) {
    const std::string id = "'" + a.to_string() + "'";
    return text("SELECT hex(messages) || '|' || compaction_cursor || '|' || ifnull(compacted_summary, '-') "
                "FROM canonical_sessions WHERE agent_id = " +
                id);
  };
  for (int turn = 0; turn < 60; ++turn) {
    ASSERT_TRUE(substrate->append_canonical(agent, turn_messages(turn)));
    ASSERT_TRUE(store().append_canonical(full, turn_messages(turn)));
    ASSERT_EQ(row(agent), row(full)) << "turn " << turn;
  }
  auto s = store().load_canonical(agent);
  ASSERT_THAT(s, test::HoldsValue());
  EXPECT_EQ(s->messages.back().content.text_content(), "done 59 \xc3\xa9");
  EXPECT_TRUE(s->compacted_summary);
}

// A row changed by any other writer is no longer the list the append knows: it is read whole
// again, and a row that cannot be read is left as it is.
TEST_F(CanonicalTest, TheTurnsAppendRereadsARowChangedBehindIt) {
  ASSERT_TRUE(substrate->append_canonical(agent, numbered(0, 3)));
  ASSERT_TRUE(store().store_llm_summary(agent, "summary", numbered(10, 2)));
  ASSERT_TRUE(substrate->append_canonical(agent, numbered(20, 1)));
  auto s = store().load_canonical(agent);
  ASSERT_THAT(s, test::HoldsValue());
  std::vector<std::string> texts;
  for (const auto& m : s->messages) texts.push_back(m.content.text_content());
  EXPECT_EQ(texts, (std::vector<std::string>{"m10", "m11", "m20"}));
  EXPECT_EQ(s->compacted_summary, "summary");

  exec("UPDATE canonical_sessions SET messages = X'9281' WHERE agent_id = '" + agent.to_string() + "'");
  EXPECT_FALSE(substrate->append_canonical(agent, numbered(30, 1)));
  EXPECT_EQ(text("SELECT hex(messages) FROM canonical_sessions"), "9281");
}

// A row removed behind it is no list the append knows either: the append starts from no row,
// not from the list it stored last.
TEST_F(CanonicalTest, TheTurnsAppendStartsOverFromARowRemovedBehindIt) {
  ASSERT_TRUE(substrate->append_canonical(agent, numbered(0, 2)));
  exec("DELETE FROM canonical_sessions WHERE agent_id = '" + agent.to_string() + "'");
  ASSERT_TRUE(substrate->append_canonical(agent, numbered(5, 1)));
  auto s = store().load_canonical(agent);
  ASSERT_THAT(s, test::HoldsValue());
  ASSERT_EQ(s->messages.size(), 1u);
  EXPECT_EQ(s->messages[0].content.text_content(), "m5");
}

}  // namespace
}  // namespace kestovan::memory
