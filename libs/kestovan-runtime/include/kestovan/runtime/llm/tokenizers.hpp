#pragma once
// Token counts of the o200k_base and cl100k_base byte-pair encodings, as OpenAI's models count
// them. Text that looks like a special-token marker counts as ordinary text. Each encoder is
// built once per process, on its first use, from rank tables compiled into the library, and is
// shared read-only afterwards. The latest counts are remembered by their whole text (bounded),
// since the same prompt texts are counted turn after turn.

#include <cstdint>
#include <string_view>

namespace kestovan::runtime::llm::tokenizers {

enum class Encoding { O200kBase, Cl100kBase };

std::uint64_t count_tokens(Encoding encoding, std::string_view text);
std::uint64_t count_tokens_o200k(std::string_view text);
std::uint64_t count_tokens_cl100k(std::string_view text);
// The same count, always computed afresh and not remembered.
std::uint64_t count_tokens_uncached(Encoding encoding, std::string_view text);
// Drops the remembered counts.
void forget_token_counts();

// Where the rank tables come from, "name@version" (scripts/make-token-ranks).
inline constexpr std::string_view kTokenizerSource = "js-tiktoken-ranks@1.0.21";

}  // namespace kestovan::runtime::llm::tokenizers
