#include "kestovan/runtime/llm/tokenizers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace kestovan::runtime::llm::tokenizers {
namespace {

nlohmann::json read_json(const std::string& name) {
  std::ifstream in(std::string(KESTOVAN_TEST_DATA_DIR) + "/llm/" + name);
  return nlohmann::json::parse(in);
}

// The counts js-tiktoken gives for the same texts under node (scripts/make-token-ranks wrote
// them): contractions, numbers, runs of white space, scripts without spaces, emoji, marker-like
// text, code and memory lines.
TEST(Tokenizers, CountsMatchTheReferenceEncoder) {
  const auto texts = read_json("token_count_texts.json");
  const auto golden = read_json("token_count_golden.json");
  ASSERT_EQ(texts.size(), golden["o200k_base"].size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto text = texts[i].get<std::string>();
    EXPECT_EQ(count_tokens_o200k(text), golden["o200k_base"][i].get<std::uint64_t>()) << i << ": " << text;
    EXPECT_EQ(count_tokens_cl100k(text), golden["cl100k_base"][i].get<std::uint64_t>()) << i << ": " << text;
    EXPECT_EQ(count_tokens(Encoding::O200kBase, text), count_tokens_o200k(text));
  }
}

TEST(Tokenizers, InvalidBytesCountAsReplacementCharacters) {
  EXPECT_EQ(count_tokens_o200k("ok \xff\xfe done"), count_tokens_o200k("ok \xEF\xBF\xBD\xEF\xBF\xBD done"));
  EXPECT_GT(count_tokens_cl100k(std::string("a\0b", 3)), 0u);
}

}  // namespace
}  // namespace kestovan::runtime::llm::tokenizers
