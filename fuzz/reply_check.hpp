#pragma once
// Shared by the driver reply targets: what a reader accepts from a provider is stored with the
// session and read back unchanged, its errors are printable, and a stream reads the same
// however its bytes are cut (the input's first bytes choose the cuts).

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::fuzz {

namespace llm = runtime::llm;

// The answer as the agent loop keeps it: one assistant message of its blocks.
inline void check_stored_whole(const std::vector<types::ContentBlock>& blocks) {
  if (blocks.empty()) return;
  types::Message m;
  m.role = types::Role::Assistant;
  m.content = types::MessageContent::Blocks(blocks);
  std::vector<types::Message> list{types::Message::user("go"), m};
  auto back = memory::decode_messages(memory::encode_messages(list));
  FUZZ_CHECK(back.has_value(), back ? "" : back.error());
  FUZZ_CHECK(*back == list, base::to_json(m));
}

inline void check_reply(const llm::LlmResult& r) {
  if (!r) {
    check_error_text(r.error().to_string());
    return;
  }
  check_stored_whole(r->content);
  std::vector<types::ContentBlock> calls;
  for (const auto& c : r->tool_calls)
    calls.push_back(types::ContentBlock::ToolUse{c.id, c.name, c.input, std::nullopt});
  check_stored_whole(calls);
}

// The outcome of two readings compared: both fail alike or both give the same answer.
inline bool same_outcome(const llm::LlmResult& a, const llm::LlmResult& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->content == b->content && a->tool_calls == b->tool_calls && a->stop_reason == b->stop_reason &&
         a->usage == b->usage;
}

// The input split into (cuts, body): the first byte says how many cut bytes follow.
struct CutInput {
  std::string_view cuts, body;
};
inline CutInput split_cuts(std::string_view input) {
  if (input.empty()) return {};
  std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 32, input.size() - 1);
  return {input.substr(1, n), input.substr(1 + n)};
}
inline std::vector<std::string_view> cut(std::string_view body, std::string_view cuts) {
  std::vector<std::string_view> chunks;
  for (unsigned char c : cuts) {
    if (body.empty()) break;
    std::size_t n = std::min<std::size_t>(body.size(), c % 16 + 1);
    chunks.push_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  if (!body.empty()) chunks.push_back(body);
  return chunks;
}

// Feeds a stream reader the chunks and finishes it, as the driver does.
template <class Reader>
llm::LlmResult read_stream(const std::vector<std::string_view>& chunks) {
  Reader reader;
  for (auto c : chunks) {
    reader.feed(c);
    (void)reader.take_events();
    if (reader.error()) return std::unexpected(*reader.error());
  }
  return reader.finish();
}

template <class Reader>
void check_stream(std::string_view input) {
  auto [cuts, body] = split_cuts(input);
  auto whole = read_stream<Reader>({body});
  check_reply(whole);
  auto pieces = read_stream<Reader>(cut(body, cuts));
  FUZZ_CHECK(same_outcome(whole, pieces), body);
}

}  // namespace kestovan::fuzz
