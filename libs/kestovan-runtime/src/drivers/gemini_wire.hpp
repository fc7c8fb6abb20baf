#pragma once
// The Gemini body format, shared by the Gemini and Vertex AI drivers: turning the shared
// history and tools into "contents" / "systemInstruction" / "tools", and reading answer parts.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers::detail {

enum class GeminiFlavor { Gemini, Vertex };

struct GeminiContents {
  nlohmann::ordered_json contents = nlohmann::ordered_json::array();
  std::optional<nlohmann::ordered_json> system_instruction;
};

GeminiContents gemini_convert_messages(const std::vector<types::Message>& messages,
                                       const std::optional<std::string>& system, GeminiFlavor flavor);
// Empty, or one entry holding every declaration.
nlohmann::ordered_json gemini_convert_tools(const llm::CompletionRequest& request);
// The whole request body.
nlohmann::ordered_json gemini_request_body(const llm::CompletionRequest& request, GeminiFlavor flavor);
// Its wire text, written around the prepared tool table.
std::string gemini_request_text(const llm::CompletionRequest& request, GeminiFlavor flavor);

// One part of an answer, matched against the variants in order.
struct GeminiPart {
  enum class Kind { Thought, Text, InlineData, FunctionCall, FunctionResponse };
  Kind kind;
  std::string text;                      // Thought, Text
  std::string name;                      // FunctionCall
  nlohmann::json args;                   // FunctionCall
  std::optional<std::string> signature;  // Thought, Text, FunctionCall (Gemini only)
};

struct GeminiCandidate {
  bool has_content = false;
  std::vector<GeminiPart> parts;
  std::optional<std::string> finish_reason;
};

struct GeminiAnswer {
  std::vector<GeminiCandidate> candidates;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;  // prompt, candidates tokens
};

// The message of a failed call's body: "{status}: {message}" of a Google error object, a
// notice for an HTML page, else the body itself.
std::string parse_gemini_error(std::string_view body);
// Reads an answer body (or one streamed chunk); the error is the reader's message.
std::expected<GeminiAnswer, std::string> read_gemini_answer(const nlohmann::json& root, GeminiFlavor flavor);
// Reads a whole answer body; a body that is not JSON or not an answer is a parse error.
std::expected<GeminiAnswer, llm::LlmError> read_gemini_body(const std::string& text, GeminiFlavor flavor);

}  // namespace kestovan::runtime::drivers::detail
