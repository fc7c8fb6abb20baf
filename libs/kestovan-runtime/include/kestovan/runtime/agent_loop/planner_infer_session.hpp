// The turn's side of the inference-session protocol: reuse the session remembered on the chat
// session, patch it, or create a new one; every failure ends in one stateless call. Also the
// teardown that deletes remembered sessions when the kernel discards conversations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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

// Deletes the listed server sessions in the background, ignoring every failure. Only sessions on
// the configured base URL are deleted (the bearer key never goes to a URL read from stored
// data); with no configured URL nothing is. Runs on `executor` when given, else on a detached
// thread with a loop of its own. An empty list starts nothing.
void spawn_infer_session_teardown_best_effort(std::vector<memory::PersistedInferControlPlane> planes,
                                              std::optional<std::string> configured_base_url,
                                              std::optional<boost::asio::any_io_executor> executor);

}  // namespace kestovan::runtime::agent_loop
