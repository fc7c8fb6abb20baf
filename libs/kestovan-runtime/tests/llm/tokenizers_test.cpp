#include "kestovan/runtime/llm/tokenizers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// Remembered counts are the counts: over texts that repeat and change, and past the memory's
// bounds (more distinct texts than it keeps, and texts longer than it keeps).
TEST(Tokenizers, RememberedCountsEqualFreshOnes) {
  forget_token_counts();
  const auto texts = read_json("token_count_texts.json");
  std::vector<std::string> inputs;
  for (const auto& t : texts) inputs.push_back(t.get<std::string>());
  for (int i = 0; i < 700; ++i) inputs.push_back("## RecentAttempts\n- ep:" + std::to_string(i * 7919) + " tools=file_list\n");
  std::string big;
  while (big.size() < (300u << 10)) big += "Long system prompt line with tools: file_read, file_write, shell.\n";
  inputs.push_back(big);
  for (int round = 0; round < 3; ++round)
    for (const auto& text : inputs)
      for (const auto e : {Encoding::O200kBase, Encoding::Cl100kBase})
        ASSERT_EQ(count_tokens(e, text), count_tokens_uncached(e, text)) << round << ": " << text.substr(0, 80);
  // One byte more is another text.
  const std::string base_text = inputs.front();
  EXPECT_EQ(count_tokens_o200k(base_text + " again"), count_tokens_uncached(Encoding::O200kBase, base_text + " again"));
}

}  // namespace
}  // namespace kestovan::runtime::llm::tokenizers
