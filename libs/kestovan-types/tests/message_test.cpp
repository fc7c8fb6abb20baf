#include "kestovan/types/message.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/values.hpp"

namespace base = kestovan::base;
namespace kt = kestovan::types;
using kt::ContentBlock;
using kt::Message;
using kt::MessageContent;

namespace {

using kestovan::test::hex;

using kestovan::test::unhex;

Message with_blocks(kt::Role role, std::vector<ContentBlock> blocks) {
  Message m;
  m.role = role;
  m.content = MessageContent(std::move(blocks));
  return m;
}

TEST(MessageWireTest, JsonGoldenForms) {
  Message llm_only = Message::assistant("ok");
  llm_only.visibility = kt::Visibility::LlmOnly;
  Message hosted = Message::user("q");
  hosted.host_meta = nlohmann::json{{"channel", "web"}};

  struct Case {
    Message msg;
    std::string json;
  };
  const Case cases[] = {
      {Message::user("hi"), R"({"role":"user","content":"hi"})"},
      {llm_only, R"({"role":"assistant","content":"ok","visibility":"llm_only"})"},
      {hosted, R"({"role":"user","content":"q","host_meta":{"channel":"web"}})"},
      {with_blocks(kt::Role::Assistant,
                   {ContentBlock::Text{"a", std::nullopt}, ContentBlock::Text{"b", nlohmann::json{{"sig", 1}}},
                    ContentBlock::Image{"image/png", "AAAA"},
                    ContentBlock::ToolUse{"tu1", "file_read", nlohmann::json{{"path", "x"}}, std::nullopt},
                    ContentBlock::ToolResult{"tu1", "file_read", "data", false}, ContentBlock::Thinking{"hmm"},
                    ContentBlock::Unknown{}}),
       R"({"role":"assistant","content":[{"type":"text","text":"a"},)"
       R"({"type":"text","text":"b","provider_metadata":{"sig":1}},)"
       R"({"type":"image","media_type":"image/png","data":"AAAA"},)"
       R"({"type":"tool_use","id":"tu1","name":"file_read","input":{"path":"x"}},)"
       R"({"type":"tool_result","tool_use_id":"tu1","tool_name":"file_read","content":"data","is_error":false},)"
       R"({"type":"thinking","thinking":"hmm"},{"type":"Unknown"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_json(c.msg), c.json);
    auto back = base::from_json<Message>(c.json);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(MessageWireTest, MessagePackNamedAndPositionalForms) {
  // {"role": "user", "content": "hi"}: a map of exactly two entries.
  const std::string user_hi = "82a4726f6c65a475736572a7636f6e74656e74a26869";
  EXPECT_EQ(hex(base::to_msgpack(Message::user("hi"))), user_hi);

  // A stored list is an array of named maps.
  std::vector<Message> list = {Message::user("hi")};
  EXPECT_EQ(hex(base::to_msgpack(list)), "91" + user_hi);

  // {"type": "tool_result", "tool_use_id": "1", "tool_name": "", "content": "o", "is_error": true}
  Message result = with_blocks(kt::Role::User, {ContentBlock::ToolResult{"1", "", "o", true}});
  EXPECT_EQ(hex(base::to_msgpack(result)),
            "82a4726f6c65a475736572a7636f6e74656e7491"
            "85a474797065ab746f6f6c5f726573756c74ab746f6f6c5f7573655f6964a131"
            "a9746f6f6c5f6e616d65a0a7636f6e74656e74a16fa869735f6572726f72c3");

  // Positional: ["user", "hi"] and ["assistant", [["tool_result", "1", "t", "o", false]]].
  auto pos = base::from_msgpack<Message>(unhex("92a475736572a26869"));
  ASSERT_TRUE(pos) << pos.error().to_string();
  EXPECT_EQ(*pos, Message::user("hi"));
  auto pos_block =
      base::from_msgpack<Message>(unhex("92a9617373697374616e749195ab746f6f6c5f726573756c74a131a174a16fc2"));
  ASSERT_TRUE(pos_block) << pos_block.error().to_string();
  EXPECT_EQ(*pos_block, with_blocks(kt::Role::Assistant, {ContentBlock::ToolResult{"1", "t", "o", false}}));

  // Integer keys name fields by position: {0: "system", 1: "x", 4: "user_only"}.
  auto by_index = base::from_msgpack<Message>(unhex("8300a673797374656d01a17804a9757365725f6f6e6c79"));
  ASSERT_TRUE(by_index) << by_index.error().to_string();
  EXPECT_EQ(by_index->role, kt::Role::System);
  EXPECT_EQ(by_index->visibility, kt::Visibility::UserOnly);

  // Too short a positional message.
  auto short_one = base::from_msgpack<Message>(unhex("91a475736572"));
  ASSERT_FALSE(short_one);
  EXPECT_NE(short_one.error().message.find("invalid length 1"), std::string::npos);
}

TEST(MessageWireTest, ReadingRulesAndErrors) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"role":"user","content":"hi","extra":1})", ""},
      {R"({"role":"user","content":[]})", ""},
      {R"({"role":"user","content":5})", "data did not match any variant of untagged enum MessageContent"},
      {R"({"role":"user","content":{"a":1}})", "data did not match any variant of untagged enum MessageContent"},
      {R"({"role":"user","content":[{"text":"no type"}]})",
       "data did not match any variant of untagged enum MessageContent"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"c"}]})",
       "data did not match any variant of untagged enum MessageContent"},
      {R"({"role":"user","content":[{"type":"image","media_type":"image/png"}]})",
       "data did not match any variant of untagged enum MessageContent"},
      {R"({"content":"hi"})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"User","content":"x"})", "unknown variant `User`, expected one of `system`, `user`, `assistant`"},
      {R"({"role":"user","content":"x","visibility":"all"})",
       "unknown variant `all`, expected one of `both`, `llm_only`, `user_only`"},
      {R"({"role":"user","content":"x","role":"user"})", "duplicate field `role`"},
  };
  for (const auto& c : cases) {
    auto m = base::from_json<Message>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.json << ": " << m.error().to_string();
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error().message, c.error) << c.json;
    }
  }
  auto defaults = base::from_json<Message>(R"({"role":"user","content":"x"})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->visibility, kt::Visibility::Both);
  EXPECT_FALSE(defaults->orchestration_ctx);
  EXPECT_FALSE(defaults->host_meta);
}

TEST(MessageWireTest, UnmodelledBlocksBecomeUnknown) {
  auto m = base::from_json<Message>(
      R"({"role":"assistant","content":[{"type":"Text","text":"x"},{"type":"redacted_thinking","data":"z"},)"
      R"({"type":"tool_result","tool_use_id":"1","content":"c","is_error":true}]})");
  ASSERT_TRUE(m) << m.error().to_string();
  const auto& blocks = *m->content.blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(blocks[0].get_if<ContentBlock::Unknown>());
  EXPECT_TRUE(blocks[1].get_if<ContentBlock::Unknown>());
  ASSERT_TRUE(blocks[2].get_if<ContentBlock::ToolResult>());
  EXPECT_EQ(blocks[2].get_if<ContentBlock::ToolResult>()->tool_name, "");
  EXPECT_EQ(base::to_json(blocks[0]), R"({"type":"Unknown"})");
}

TEST(TurnRecordsTest, JsonGoldenForms) {
  EXPECT_EQ(base::to_json(kt::TokenUsage{}),
            R"({"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})");
  EXPECT_EQ(base::to_json(kt::TokenUsage{12, 3, 0, 18446744073709551615ull}),
            R"({"input_tokens":12,"output_tokens":3,"cache_creation_input_tokens":0,)"
            R"("cache_read_input_tokens":18446744073709551615})");
  EXPECT_EQ(base::to_json(kt::ToolTurnRecord{"file_read", R"({"path":"a"})", "", true}),
            R"({"name":"file_read","input":"{\"path\":\"a\"}","result":"","is_error":true})");
}

TEST(MessageContentTest, LengthAndText) {
  using B = std::vector<ContentBlock>;
  struct Case {
    MessageContent content;
    std::uint64_t length;
    std::string text;
  };
  const Case cases[] = {
      {MessageContent("\u00e9"), 2, "\u00e9"},
      {MessageContent(B{}), 0, ""},
      {MessageContent(B{ContentBlock::ToolUse{"id-ignored", "x", nlohmann::json{{"a", 1}}, std::nullopt}}), 8, ""},
      {MessageContent(B{ContentBlock::Text{"a", std::nullopt},
                        ContentBlock::ToolUse{"1", "t", nlohmann::json::object(), std::nullopt},
                        ContentBlock::Text{"b", std::nullopt}}),
       1 + 1 + 2 + 1, "ab"},
      {MessageContent(B{ContentBlock::Image{"image/png", "AAAAAAAA"}, ContentBlock::Unknown{},
                        ContentBlock::ToolResult{"long-id", "long-name", "out", false},
                        ContentBlock::Thinking{"think"}}),
       3 + 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.text_length(), c.length);
    EXPECT_EQ(c.content.text_content(), c.text);
  }
}

TEST(MessageWireTest, OrchestrationContextRidesAlong) {
  auto orch = kt::AgentId::generate();
  auto callee = kt::AgentId::generate();
  Message m = Message::user("task");
  m.orchestration_ctx =
      kt::OrchestrationContext::new_root(orch, kt::OrchestrationPattern::AdHoc{}, "eco").child(callee);
  auto bytes = base::to_msgpack(m);
  auto back = base::from_msgpack<Message>(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  auto json_back = base::from_json<Message>(base::to_json(m));
  ASSERT_TRUE(json_back) << json_back.error().to_string();
  EXPECT_EQ(*json_back, m);
}

}  // namespace
