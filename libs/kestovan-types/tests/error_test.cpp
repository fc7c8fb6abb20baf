#include "kestovan/types/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kt = kestovan::types;
using kt::DuskwellError;

namespace {

TEST(DuskwellErrorTest, DisplayTextsOfEveryVariant) {
  struct Case {
    DuskwellError error;
    std::string text;
  };
  const Case cases[] = {
      {DuskwellError::AgentNotFound("coder"), "Agent not found: coder"},
      {DuskwellError::AgentAlreadyExists("coder"), "Agent already exists: coder"},
      {DuskwellError::CapabilityDenied("shell"), "Capability denied: shell"},
      {DuskwellError::QuotaExceeded("tokens"), "Resource quota exceeded: tokens"},
      {DuskwellError::InvalidState("suspended", "send"), "Agent is in invalid state 'suspended' for operation 'send'"},
      {DuskwellError::SessionNotFound("s1"), "Session not found: s1"},
      {DuskwellError::Memory("db locked"), "Memory error: db locked"},
      {DuskwellError::ToolExecution("shell_exec", "timeout"), "Tool execution failed: shell_exec \u2014 timeout"},
      {DuskwellError::LlmDriver("503"), "LLM driver error: 503"},
      {DuskwellError::Config("bad"), "Configuration error: bad"},
      {DuskwellError::ManifestParse("bad"), "Manifest parsing error: bad"},
      {DuskwellError::Sandbox("trap"), "WASM sandbox error: trap"},
      {DuskwellError::Network("reset"), "Network error: reset"},
      {DuskwellError::Serialization("eof"), "Serialization error: eof"},
      {DuskwellError::MaxIterationsExceeded(0),
       "Max iterations exceeded (0). Configure a higher limit in agent.toml under [autonomous] max_iterations"},
      {DuskwellError::MaxIterationsExceeded(4294967295u),
       "Max iterations exceeded (4294967295). Configure a higher limit in agent.toml under [autonomous] "
       "max_iterations"},
      {DuskwellError::ShuttingDown(), "Shutdown in progress"},
      {DuskwellError::Io(std::make_error_code(std::errc::permission_denied), "Permission denied (os error 13)"),
       "IO error: Permission denied (os error 13)"},
      {DuskwellError::Internal("x"), "Internal error: x"},
      {DuskwellError::AuthDenied("x"), "Auth denied: x"},
      {DuskwellError::MeteringError("x"), "Metering error: x"},
      {DuskwellError::InvalidInput("Session label must be 1-128 chars"),
       "Invalid input: Session label must be 1-128 chars"},
      {DuskwellError::OrchestrationBudgetExhausted("0 ms left"), "Orchestration budget exhausted: 0 ms left"},
      // Empty data keeps the prefix, colon and space included; an empty reason keeps the dash.
      {DuskwellError::Memory(""), "Memory error: "},
      {DuskwellError::ToolExecution("t", ""), "Tool execution failed: t \u2014 "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << kt::kind_name(c.error.kind());
}

TEST(DuskwellErrorTest, IoWithoutMessageShowsPlatformText) {
  auto code = std::make_error_code(std::errc::no_such_file_or_directory);
  auto e = DuskwellError::Io(code);
  EXPECT_EQ(e.to_string(), "IO error: " + code.message());
  EXPECT_EQ(e.io_code(), code);
}

TEST(DuskwellErrorTest, DebugRenderingNamesVariantAndMembers) {
  EXPECT_EQ(DuskwellError::InvalidState("running", "spawn").debug_string(),
            "InvalidState { current: \"running\", operation: \"spawn\" }");
  EXPECT_EQ(DuskwellError::ToolExecution("a", "b\"c").debug_string(),
            "ToolExecution { tool_id: \"a\", reason: \"b\\\"c\" }");
  EXPECT_EQ(DuskwellError::AgentNotFound("x").debug_string(), "AgentNotFound(\"x\")");
  EXPECT_EQ(DuskwellError::MaxIterationsExceeded(7).debug_string(), "MaxIterationsExceeded(7)");
  EXPECT_EQ(DuskwellError::ShuttingDown().debug_string(), "ShuttingDown");
  EXPECT_EQ(fmt::format("err={}", DuskwellError::Network("down")), "err=Network error: down");
}

}  // namespace
