#pragma once
// The OpenAI chat-completions protocol as the daemon speaks it: the request read into the
// one user text a turn needs, the agent a "model" names, the answer, the streamed chunks
// and the error bodies.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/api/server/http.hpp"
#include "kestovan/kernel/registry.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::api::openai_compat {

using Json = nlohmann::json;

struct ChatCompletionRequest {
  std::string model;
  // The text of the last user message; nothing when there is none or its text is empty.
  std::optional<std::string> input;
  bool stream = false;
};

// The request read from its JSON body, or the framework's 422 refusal text.
std::expected<ChatCompletionRequest, std::string> parse_chat_request(const Json& body);

struct ResolvedAgent {
  types::AgentId id;
  std::string name;
};

// "duskwell:<name>", an agent id in any UUID form, or a name; exact and case-sensitive.
std::optional<ResolvedAgent> resolve_agent(const kernel::AgentRegistry& registry, std::string_view model);

// The protocol's error reply.
Response error_response(unsigned status, std::string_view type, std::optional<std::string_view> code,
                        std::string_view message);
Json error_body(std::string_view type, std::optional<std::string_view> code, std::string_view message);

struct CompletionIds {
  std::string id;  // "chatcmpl-<uuid>"
  std::uint64_t created = 0;
  static CompletionIds fresh();
};

Json completion_response(const CompletionIds& ids, std::string_view model, std::string_view content,
                         std::uint64_t prompt_tokens, std::uint64_t completion_tokens);

// One "chat.completion.chunk" as compact JSON, members in the protocol's order.
// `delta` is an ordered object; `finish_reason` absent writes null.
std::string make_chunk(const CompletionIds& ids, std::string_view model, const nlohmann::ordered_json& delta,
                       std::optional<std::string_view> finish_reason);

// Turns a turn's stream events into chunk deltas, numbering tool calls per model call.
class ChunkRelay {
 public:
  // The delta of one event, or nothing for events the protocol does not carry.
  std::optional<nlohmann::ordered_json> on_event(const runtime::llm::StreamEvent& event);

 private:
  std::uint32_t tool_calls_ = 0;
};

// {"data": [...], "object": "list"}: every agent as "duskwell:<name>".
Json model_list(const std::vector<types::AgentEntry>& agents, std::uint64_t created);

std::uint64_t unix_seconds_now();

}  // namespace kestovan::api::openai_compat
