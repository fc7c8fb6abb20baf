#pragma once
// Text routines of the live chat: think spans out of replies, user input cleaned, and a
// failed turn worded for the user.

#include <string>
#include <string_view>

namespace kestovan::api::ws {

// Removes every "<think>...</think>" span; an unclosed "<think>" drops the rest.
std::string strip_think_tags(std::string_view text);

// Drops control characters (tab and line feed stay, carriage return goes) and C1 controls,
// then trims Unicode whitespace at both ends.
std::string sanitize_text(std::string_view text);

// The text a chat message sends to the agent. A pasted message frame (a JSON object whose
// "type" is "message" and whose "content" is a text) is unwrapped to that content; any
// other text, JSON or not, reaches the agent as written (cleaned).
std::string sanitize_user_input(std::string_view raw);

// The short sentence shown for a turn that failed, from its error text.
std::string classify_streaming_error(std::string_view error_text);

// Settings of the Ollama cloud service that the model-not-found wording names.
inline constexpr std::string_view kOllamaCloudHost = "ollama.com";
inline constexpr std::string_view kOllamaCloudSearchUrl = "https://ollama.com/search?c=cloud";

}  // namespace kestovan::api::ws
