// The turn's side of the inference-session protocol: reuse the session remembered on the chat
// session, patch it, or create a new one; every failure ends in one stateless call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "tessik/provider_api/infer_session.hpp"
#include "tessik/provider_api/records.hpp"

namespace kestovan::runtime::drivers {
class NativeInferDriver;
}

namespace kestovan::runtime::agent_loop {

struct InferSessionCall {
  const drivers::NativeInferDriver* driver = nullptr;
  tessik::provider_api::InferRequest request;
  std::string static_fingerprint;
  std::optional<tessik::provider_api::ToolPatch> tool_patch;  // sent with session turns
  std::optional<llm::StreamSender> stream;
  memory::Session* session = nullptr;  // its control plane is read and rewritten
  std::string agent_name;              // for log lines
};

struct InferCallOutcome {
  std::expected<tessik::provider_api::InferResponse, llm::LlmError> response;
  // The answer came from a session that existed before this call (reused or patched).
  bool session_turn_used = false;
};

boost::asio::awaitable<InferCallOutcome> infer_with_session_protocol(InferSessionCall call);

// The stateless call: the remembered control plane is forgotten first.
boost::asio::awaitable<InferCallOutcome> infer_stateless(InferSessionCall call);

}  // namespace kestovan::runtime::agent_loop
