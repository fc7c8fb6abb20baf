#include "kestovan/types/agent_id.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kestovan::types {
namespace {

constexpr std::string_view kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct Holder {
  AgentId agent;
  SessionId session;
  std::optional<UserId> user;
  friend bool operator==(const Holder&, const Holder&) = default;
  static constexpr auto fields =
      base::record_fields(base::field("agent", &Holder::agent), base::field("session", &Holder::session),
                          base::field("user", &Holder::user));
};

TEST(AgentIdTest, NewIdIsLowerCaseVersion4Text) {
  auto id = AgentId::generate();
  std::string text = id.to_string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-');
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_TRUE(std::string("89ab").find(text[19]) != std::string::npos);  // RFC 4122 variant
  EXPECT_EQ(id.debug_string(), "AgentId(" + text + ")");
  EXPECT_NE(AgentId::generate(), AgentId::generate());
}

TEST(AgentIdTest, AcceptsTheFourTextForms) {
  auto expected = AgentId::from_str(kHyphenated);
  ASSERT_TRUE(expected);
  for (std::string_view form : {
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
       }) {
    auto id = AgentId::from_str(form);
    ASSERT_TRUE(id) << form << ": " << id.error();
    EXPECT_EQ(*id, *expected) << form;
    EXPECT_EQ(id->to_string(), kHyphenated);
  }
}

TEST(AgentIdTest, RejectsMalformedTextNamingTheFault) {
  struct Case {
    std::string text;
    std::string needle;
  };
  for (const auto& c : std::vector<Case>{
           {"67e55044-10b1-426f-9247-bb680e5fe0c", "found 35"},
           {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "found 37"},
           {"67e5504g-10b1-426f-9247-bb680e5fe0c8", "found `g` at 8"},
           {"67e5504410b1426f9247bb680e5fe0c", "found 31"},
           {"", "found 0"},
           {"67e55044x10b1-426f-9247-bb680e5fe0c8", "found `x` at 9"},
           // The urn and braced forms carry the hyphenated text only.
           {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "expected 36 characters for hyphenated format, found 32"},
           {"{67e5504410b1426f9247bb680e5fe0c8}", "expected 36 characters for hyphenated format, found 32"},
       }) {
    auto id = AgentId::from_str(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_NE(id.error().find(c.needle), std::string::npos) << c.text << " -> " << id.error();
  }
}

TEST(AgentIdTest, JsonAndTomlCarryTheText) {
  Holder h{AgentId::generate(), SessionId::generate(), UserId::generate()};
  std::string json = base::to_json(h);
  EXPECT_NE(json.find("\"agent\":\"" + h.agent.to_string() + "\""), std::string::npos);
  EXPECT_EQ(base::from_json<Holder>(json).value(), h);

  auto toml = base::to_toml(h);
  ASSERT_TRUE(toml);
  EXPECT_NE(toml->find(h.session.to_string()), std::string::npos);
  EXPECT_EQ(base::from_toml<Holder>(*toml).value(), h);

  auto braced = base::from_json<Holder>(R"({"agent":"{67E55044-10B1-426F-9247-BB680E5FE0C8}",
                                            "session":"67e5504410b1426f9247bb680e5fe0c8"})");
  ASSERT_TRUE(braced);
  EXPECT_EQ(braced->agent.to_string(), kHyphenated);
  EXPECT_FALSE(braced->user.has_value());
}

TEST(AgentIdTest, MessagePackIsSixteenRawBytes) {
  auto id = AgentId::from_str(kHyphenated).value();
  base::Bytes blob = base::to_msgpack(id);
  ASSERT_EQ(blob.size(), 18u);
  EXPECT_EQ(blob[0], 0xc4);  // bin 8
  EXPECT_EQ(blob[1], 16);
  EXPECT_EQ(blob[2], 0x67);
  EXPECT_EQ(blob[17], 0xc8);
  EXPECT_EQ(base::from_msgpack<AgentId>(blob).value(), id);

  // A stored record that holds the text form instead also reads.
  base::Bytes text_blob = base::emit_msgpack(base::Value::from_string(std::string(kHyphenated)));
  EXPECT_EQ(base::from_msgpack<AgentId>(text_blob).value(), id);
}

TEST(AgentIdTest, ReadingOtherShapesFails) {
  auto wrong_kind = base::from_value<SessionId>(base::Value::from_uint(5));
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message, "invalid type: integer `5`, expected a formatted UUID string");

  auto short_bin = base::from_value<SessionId>(base::Value::from_bytes("abc"));
  ASSERT_FALSE(short_bin);
  EXPECT_NE(short_bin.error().message.find("expected 16 bytes, found 3"), std::string::npos);

  auto bad_text = base::from_json<UserId>(R"("not-a-uuid")");
  ASSERT_FALSE(bad_text);
  EXPECT_TRUE(bad_text.error().message.starts_with("UUID parsing failed: invalid character"));
}

TEST(AgentIdTest, HashesAndOrdersByBytes) {
  auto a = AgentId::from_str(kHyphenated).value();
  std::unordered_set<AgentId> set{a, AgentId::from_str("67E5504410B1426F9247BB680E5FE0C8").value()};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_LT(AgentId::from_str("00000000-0000-4000-8000-000000000000").value(), a);
}

}  // namespace
}  // namespace kestovan::types
