#include "kestovan/types/error.hpp"

#include <utility>

#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

using K = DuskwellError::Kind;

DuskwellError DuskwellError::AgentNotFound(std::string agent) { return {K::AgentNotFound, std::move(agent)}; }
DuskwellError DuskwellError::AgentAlreadyExists(std::string name) { return {K::AgentAlreadyExists, std::move(name)}; }
DuskwellError DuskwellError::CapabilityDenied(std::string what) { return {K::CapabilityDenied, std::move(what)}; }
DuskwellError DuskwellError::QuotaExceeded(std::string what) { return {K::QuotaExceeded, std::move(what)}; }
DuskwellError DuskwellError::InvalidState(std::string current, std::string operation) {
  return {K::InvalidState, std::move(current), std::move(operation)};
}
DuskwellError DuskwellError::SessionNotFound(std::string session) { return {K::SessionNotFound, std::move(session)}; }
DuskwellError DuskwellError::Memory(std::string what) { return {K::Memory, std::move(what)}; }
DuskwellError DuskwellError::ToolExecution(std::string tool_id, std::string reason) {
  return {K::ToolExecution, std::move(tool_id), std::move(reason)};
}
DuskwellError DuskwellError::LlmDriver(std::string what) { return {K::LlmDriver, std::move(what)}; }
DuskwellError DuskwellError::Config(std::string what) { return {K::Config, std::move(what)}; }
DuskwellError DuskwellError::ManifestParse(std::string what) { return {K::ManifestParse, std::move(what)}; }
DuskwellError DuskwellError::Sandbox(std::string what) { return {K::Sandbox, std::move(what)}; }
DuskwellError DuskwellError::Network(std::string what) { return {K::Network, std::move(what)}; }
DuskwellError DuskwellError::Serialization(std::string what) { return {K::Serialization, std::move(what)}; }
DuskwellError DuskwellError::MaxIterationsExceeded(std::uint32_t limit) {
  DuskwellError e{K::MaxIterationsExceeded};
  e.limit_ = limit;
  return e;
}
DuskwellError DuskwellError::ShuttingDown() { return DuskwellError{K::ShuttingDown}; }
DuskwellError DuskwellError::Io(std::error_code code, std::string message) {
  if (message.empty()) message = code.message();
  DuskwellError e{K::Io, std::move(message)};
  e.io_code_ = code;
  return e;
}
DuskwellError DuskwellError::Internal(std::string what) { return {K::Internal, std::move(what)}; }
DuskwellError DuskwellError::AuthDenied(std::string what) { return {K::AuthDenied, std::move(what)}; }
DuskwellError DuskwellError::MeteringError(std::string what) { return {K::MeteringError, std::move(what)}; }
DuskwellError DuskwellError::InvalidInput(std::string what) { return {K::InvalidInput, std::move(what)}; }
DuskwellError DuskwellError::OrchestrationBudgetExhausted(std::string what) {
  return {K::OrchestrationBudgetExhausted, std::move(what)};
}

namespace {

// Fixed prefix of every variant whose display is "<prefix><text>".
const char* prefix_of(K kind) {
  switch (kind) {
    case K::AgentNotFound:
      return "Agent not found: ";
    case K::AgentAlreadyExists:
      return "Agent already exists: ";
    case K::CapabilityDenied:
      return "Capability denied: ";
    case K::QuotaExceeded:
      return "Resource quota exceeded: ";
    case K::SessionNotFound:
      return "Session not found: ";
    case K::Memory:
      return "Memory error: ";
    case K::LlmDriver:
      return "LLM driver error: ";
    case K::Config:
      return "Configuration error: ";
    case K::ManifestParse:
      return "Manifest parsing error: ";
    case K::Sandbox:
      return "WASM sandbox error: ";
    case K::Network:
      return "Network error: ";
    case K::Serialization:
      return "Serialization error: ";
    case K::Io:
      return "IO error: ";
    case K::Internal:
      return "Internal error: ";
    case K::AuthDenied:
      return "Auth denied: ";
    case K::MeteringError:
      return "Metering error: ";
    case K::InvalidInput:
      return "Invalid input: ";
    case K::OrchestrationBudgetExhausted:
      return "Orchestration budget exhausted: ";
    default:
      return nullptr;
  }
}

}  // namespace

const char* kind_name(K kind) {
  switch (kind) {
    case K::AgentNotFound:
      return "AgentNotFound";
    case K::AgentAlreadyExists:
      return "AgentAlreadyExists";
    case K::CapabilityDenied:
      return "CapabilityDenied";
    case K::QuotaExceeded:
      return "QuotaExceeded";
    case K::InvalidState:
      return "InvalidState";
    case K::SessionNotFound:
      return "SessionNotFound";
    case K::Memory:
      return "Memory";
    case K::ToolExecution:
      return "ToolExecution";
    case K::LlmDriver:
      return "LlmDriver";
    case K::Config:
      return "Config";
    case K::ManifestParse:
      return "ManifestParse";
    case K::Sandbox:
      return "Sandbox";
    case K::Network:
      return "Network";
    case K::Serialization:
      return "Serialization";
    case K::MaxIterationsExceeded:
      return "MaxIterationsExceeded";
    case K::ShuttingDown:
      return "ShuttingDown";
    case K::Io:
      return "Io";
    case K::Internal:
      return "Internal";
    case K::AuthDenied:
      return "AuthDenied";
    case K::MeteringError:
      return "MeteringError";
    case K::InvalidInput:
      return "InvalidInput";
    case K::OrchestrationBudgetExhausted:
      return "OrchestrationBudgetExhausted";
  }
  return "Unknown";
}

std::string DuskwellError::to_string() const {
  switch (kind_) {
    case K::InvalidState:
      return "Agent is in invalid state '" + text_ + "' for operation '" + detail_ + "'";
    case K::ToolExecution:
      return "Tool execution failed: " + text_ + " \u2014 " + detail_;
    case K::MaxIterationsExceeded:
      return "Max iterations exceeded (" + std::to_string(limit_) +
             "). Configure a higher limit in agent.toml under [autonomous] max_iterations";
    case K::ShuttingDown:
      return "Shutdown in progress";
    default:
      return std::string(prefix_of(kind_)) + text_;
  }
}

std::string DuskwellError::debug_string() const {
  using base::utf8::debug_quoted;
  std::string name = kind_name(kind_);
  switch (kind_) {
    case K::InvalidState:
      return name + " { current: " + debug_quoted(text_) + ", operation: " + debug_quoted(detail_) + " }";
    case K::ToolExecution:
      return name + " { tool_id: " + debug_quoted(text_) + ", reason: " + debug_quoted(detail_) + " }";
    case K::MaxIterationsExceeded:
      return name + "(" + std::to_string(limit_) + ")";
    case K::ShuttingDown:
      return name;
    case K::Io:
      return name + "(Os { code: " + std::to_string(io_code_.value()) + ", message: " + debug_quoted(text_) + " })";
    default:
      return name + "(" + debug_quoted(text_) + ")";
  }
}

}  // namespace kestovan::types
