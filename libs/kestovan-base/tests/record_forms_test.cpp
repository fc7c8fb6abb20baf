#include "kestovan/base/record_forms.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "support/values.hpp"

namespace base = kestovan::base;

namespace {

enum class Phase { Draft, InReview };

struct Reading {
  Phase phase = Phase::Draft;
  float score = 0;
  std::optional<float> weight;
  std::optional<std::string> note;
  static constexpr std::string_view record_name = "Reading";
  static constexpr auto fields = base::record_fields(
      base::field("phase", &Reading::phase).required(),
      base::field("score", &Reading::score).required().reader(&base::read_finite_f32).writer(&base::write_f32_shortest),
      base::field("weight", &Reading::weight).reader(&base::read_opt_finite_f32).writer(&base::write_opt_f32_shortest),
      base::field("note", &Reading::note));
  bool operator==(const Reading&) const = default;
};

}  // namespace

template <>
struct base::EnumNames<Phase> {
  static constexpr std::array<EnumName<Phase>, 2> names = {{{Phase::Draft, "draft"}, {Phase::InReview, "in_review"}}};
};
template <>
struct base::Codec<Phase> : base::LenientEnumCodec<Phase> {};
template <>
struct base::Codec<Reading> : base::JsonRecordCodec<Reading> {};

namespace {

using kestovan::test::hex;

TEST(RecordForms, ShortestFloatInTextWidenedInTheJsonValue) {
  Reading r{Phase::InReview, 0.7F, 1.0F, std::nullopt};
  EXPECT_EQ(base::to_json(r), R"({"phase":"in_review","score":0.7,"weight":1.0,"note":null})");
  EXPECT_EQ(base::to_json(r), base::to_json(r));
  // The value form sorts keys and widens the float exactly.
  EXPECT_EQ(base::to_json_value(r).dump(),
            R"({"note":null,"phase":"in_review","score":0.699999988079071,"weight":1.0})");
  // MessagePack keeps the 32-bit float.
  EXPECT_EQ(hex(base::emit_msgpack(base::write_f32_shortest(0.7F, {base::Format::MsgPack}))), "ca3f333333");
  auto toml = base::to_toml(r);
  ASSERT_TRUE(toml);
  EXPECT_NE(toml->find("score = 0.7\n"), std::string::npos) << *toml;
  auto back = base::from_json<Reading>(base::to_json(r));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);

  // The 64-bit form: the shortest text everywhere, also in the JSON value.
  EXPECT_EQ(base::to_json_value(base::write_f32(0.7F, {}))->dump(), "0.7");
  EXPECT_EQ(hex(base::emit_msgpack(base::write_f32(0.5F, {base::Format::MsgPack}))), "cb3fe0000000000000");

  // Not finite: null, never text no reader takes.
  r.score = std::numeric_limits<float>::quiet_NaN();
  r.weight = std::numeric_limits<float>::infinity();
  EXPECT_EQ(base::to_json(r), R"({"phase":"in_review","score":null,"weight":null,"note":null})");
  EXPECT_TRUE(base::write_f32(std::numeric_limits<float>::infinity(), {}).is_nil());
}

TEST(RecordForms, ReadingErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"phase":"draft","score":1e39})",
       "invalid value: floating point `1e+39`, expected a finite f32 for key `score` at line 1 column 29"},
      {R"({"phase":"draft","score":1,"weight":-1e39})",
       "invalid value: floating point `-1e+39`, expected a finite f32 for key `weight` at line 1 column 41"},
      {R"({"phase":"Draft","score":1})",
       "unknown variant `Draft`, expected `draft` or `in_review` for key `phase` at line 1 column 16"},
      {R"({"phase":3,"score":1})",
       "invalid type: integer `3`, expected string or map for key `phase` at line 1 column 10"},
      {R"({"phase":{},"score":1})",
       "invalid value: map, expected map with a single key for key `phase` at line 1 column 11"},
      {R"({"phase":{"draft":null,"in_review":null},"score":1})",
       "invalid value: map, expected map with a single key for key `phase` at line 1 column 40"},
      {R"({"phase":{"draft":1},"score":1})",
       "invalid type: integer `1`, expected unit variant for key `phase` at line 1 column 19"},
      {R"(["draft",1,null,null,"x"])", "invalid length 5, expected 4 elements in sequence at line 1 column 25"},
      {R"(["draft"])", "invalid length 1, expected struct Reading with 4 elements at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<Reading>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
  // Read from a parsed value, the same errors name no place.
  auto from_value = base::from_json_value<Reading>(nlohmann::json::parse(R"({"phase":3,"score":1})"));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().to_string(), "invalid type: integer `3`, expected string or map for key `phase`");
  auto multi_line = base::from_json<Reading>("{\n  \"phase\": \"draft\"\n}");
  ASSERT_FALSE(multi_line);
  EXPECT_EQ(multi_line.error().to_string(), "missing field `score` at line 3 column 1");
  auto empty_object = base::from_json<Reading>(R"({"phase":{"in_review":{}},"score":2})");
  ASSERT_FALSE(empty_object);
  EXPECT_EQ(empty_object.error().to_string(),
            "invalid type: map, expected unit variant for key `phase` at line 1 column 24");
  {
    base::EmptyObjectEnumScope payload;
    EXPECT_TRUE(base::from_json<Reading>(R"({"phase":{"in_review":{}},"score":2})"));
  }
  for (const char* ok : {R"({"phase":{"in_review":null},"score":2})", R"(["in_review",2])"}) {
    auto r = base::from_json<Reading>(ok);
    ASSERT_TRUE(r) << ok << ": " << r.error().to_string();
    EXPECT_EQ(r->phase, Phase::InReview);
    EXPECT_EQ(r->score, 2.0F);
  }
}

TEST(RecordForms, UuidTextForms) {
  base::Uuid u;
  const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* form : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    ASSERT_TRUE(base::read_uuid_text(base::Value::from_string(form), u)) << form;
    EXPECT_EQ(u.to_string(), want);
  }
  auto bad = base::read_uuid_text(base::Value::from_string("xyz"), u);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("UUID parsing failed: \"xyz\"")) << bad.error().message;
  auto not_text = base::read_uuid_text(base::Value::from_uint(5), u);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message, "invalid type: integer `5`, expected a formatted UUID string");
}

TEST(RecordForms, TextFormFromTheFieldList) {
  Reading r{Phase::InReview, 0.7F, std::nullopt, "a\n\"b\"\u00e9"};
  EXPECT_EQ(base::text_form(r),
            "Reading { phase: InReview, score: 0.7, weight: None, note: Some(\"a\\n\\\"b\\\"\u00e9\") }");
  EXPECT_EQ(base::text_form(std::vector<float>{1.0F, 0.25F}), "[1.0, 0.25]");
  EXPECT_EQ(base::f32_text(1e20F), "1e+20");
  EXPECT_EQ(base::camel_case("orchestrator_turn"), "OrchestratorTurn");
  std::string id;
  base::append_named_text(id, "MissionId", "m\t1");
  EXPECT_EQ(id, "MissionId(\"m\\t1\")");
}

}  // namespace
