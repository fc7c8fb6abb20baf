#include "kestovan/types/model_catalog.hpp"

#include <gtest/gtest.h>

namespace kestovan::types {
namespace {

constexpr std::string_view kEntryJson = R"({"id":"gpt-4o","display_name":"GPT-4o","provider":"openai","tier":"smart",)"
                                        R"("context_window":128000,"max_output_tokens":16384,"input_cost_per_m":2.5,)"
                                        R"("output_cost_per_m":10.0,"supports_tools":true,"supports_vision":true,)"
                                        R"("supports_streaming":true,"aliases":["4o"]})";

ModelCatalogEntry sample() {
  return ModelCatalogEntry{"gpt-4o", "GPT-4o", "openai", ModelTier::Smart, 128000, 16384, 2.5, 10.0, true,
                           true,     true,     {"4o"}};
}

TEST(ModelCatalogEntry, JsonRoundTrip) {
  EXPECT_EQ(base::to_json(sample()), kEntryJson);
  auto back = base::from_json<ModelCatalogEntry>(kEntryJson);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(base::to_json(*back), kEntryJson);

  // Without aliases, with an extra key: reads, and writes an empty list last.
  auto loose = base::from_json<ModelCatalogEntry>(
      R"({"_comment":"mine","id":"m","display_name":"M","provider":"ollama","tier":"local",)"
      R"("context_window":8192,"max_output_tokens":2048,"input_cost_per_m":0,)"
      R"("output_cost_per_m":0,"supports_tools":false,"supports_vision":false,)"
      R"("supports_streaming":true})");
  ASSERT_TRUE(loose.has_value()) << loose.error().to_string();
  EXPECT_EQ(base::to_json(*loose), R"({"id":"m","display_name":"M","provider":"ollama","tier":"local",)"
                                   R"("context_window":8192,"max_output_tokens":2048,"input_cost_per_m":0.0,)"
                                   R"("output_cost_per_m":0.0,"supports_tools":false,"supports_vision":false,)"
                                   R"("supports_streaming":true,"aliases":[]})");
}

TEST(ModelCatalogEntry, ReadErrors) {
  struct Case {
    std::string json, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":"m","display_name":"M","provider":"p","tier":"fast","context_window":1,)"
            R"("max_output_tokens":1,"input_cost_per_m":1,"output_cost_per_m":1,)"
            R"("supports_tools":true,"supports_vision":true})",
            "missing field `supports_streaming`"},
           {R"({"id":"m","display_name":"M","provider":"p","tier":"Fast"})",
            "unknown variant `Fast`, expected one of `frontier`, `smart`, `balanced`, `fast`, "
            "`local`, `custom`"},
           {R"({"id":"m","id":"n"})", "duplicate field `id`"},
           {R"({"id":"m","display_name":"M","provider":"p","tier":"fast","context_window":-1})",
            "invalid value: integer `-1`, expected u64"},
       }) {
    auto r = base::from_json<ModelCatalogEntry>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message);
  }
  // A user's model file is a JSON array of entries.
  auto list = base::from_json<std::vector<ModelCatalogEntry>>(std::string("[") + std::string(kEntryJson) + "]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
}

TEST(ModelCatalogEntry, MessagePackForms) {
  ModelCatalogEntry e{"m", "M", "p", ModelTier::Fast, 1, 2, 0.5, 1.0, true, false, true, {}};
  base::Bytes named = base::to_msgpack(e);
  // fixmap of 12; first entry "id" -> "m"; last entry "aliases" -> empty array.
  ASSERT_GE(named.size(), 6u);
  EXPECT_EQ(named[0], 0x8c);
  EXPECT_EQ((base::Bytes(named.begin() + 1, named.begin() + 6)), (base::Bytes{0xa2, 'i', 'd', 0xa1, 'm'}));
  EXPECT_EQ(named.back(), 0x90);
  EXPECT_EQ(base::to_json(base::from_msgpack<ModelCatalogEntry>(named).value()), base::to_json(e));

  // Positional: eleven values (aliases left to its default).
  const base::Bytes positional = {0x9b, 0xa1, 'm',  0xa1, 'M',  0xa1, 'p', 0xa4, 'f', 'a', 's', 't',
                                  0x01, 0x02, 0xcb, 0x3f, 0xe0, 0,    0,   0,    0,   0,   0,  // 0.5
                                  0x01,                                                        // int 1 as float
                                  0xc3, 0xc2, 0xc3};
  auto p = base::from_msgpack<ModelCatalogEntry>(positional);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(base::to_json(*p), base::to_json(e));
}

TEST(ModelCatalogEnums, Texts) {
  EXPECT_EQ(to_string(AuthStatus::NotRequired), "not_required");
  EXPECT_EQ(base::to_json(AuthStatus::Configured), R"("configured")");
  EXPECT_EQ(base::from_json<ModelTier>(R"("fast")").value(), ModelTier::Fast);
  EXPECT_EQ(to_string(ModelTier::Frontier), "frontier");
}

}  // namespace
}  // namespace kestovan::types
