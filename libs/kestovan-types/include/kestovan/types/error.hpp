#pragma once
// The one error value that crosses library boundaries. Its display texts are the
// system's fixed, user-facing messages: callers put the detail into the data and never
// reformat the fixed part.

#include <fmt/core.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace kestovan::types {

class DuskwellError {
 public:
  enum class Kind : std::uint8_t {
    AgentNotFound,
    AgentAlreadyExists,
    CapabilityDenied,
    QuotaExceeded,
    InvalidState,
    SessionNotFound,
    Memory,
    ToolExecution,
    LlmDriver,
    Config,
    ManifestParse,
    Sandbox,
    Network,
    Serialization,
    MaxIterationsExceeded,
    ShuttingDown,
    Io,
    Internal,
    AuthDenied,
    MeteringError,
    InvalidInput,
    OrchestrationBudgetExhausted,
  };

  static DuskwellError AgentNotFound(std::string agent);
  static DuskwellError AgentAlreadyExists(std::string name);
  static DuskwellError CapabilityDenied(std::string what);
  static DuskwellError QuotaExceeded(std::string what);
  static DuskwellError InvalidState(std::string current, std::string operation);
  static DuskwellError SessionNotFound(std::string session);
  static DuskwellError Memory(std::string what);
  static DuskwellError ToolExecution(std::string tool_id, std::string reason);
  static DuskwellError LlmDriver(std::string what);
  static DuskwellError Config(std::string what);
  static DuskwellError ManifestParse(std::string what);
  static DuskwellError Sandbox(std::string what);
  static DuskwellError Network(std::string what);
  static DuskwellError Serialization(std::string what);
  static DuskwellError MaxIterationsExceeded(std::uint32_t limit);
  static DuskwellError ShuttingDown();
  // `message` is the platform's own text for the failure; empty means code.message().
  static DuskwellError Io(std::error_code code, std::string message = {});
  static DuskwellError Internal(std::string what);
  static DuskwellError AuthDenied(std::string what);
  static DuskwellError MeteringError(std::string what);
  static DuskwellError InvalidInput(std::string what);
  static DuskwellError OrchestrationBudgetExhausted(std::string what);

  Kind kind() const { return kind_; }
  // The single string of a string variant; `current` of InvalidState; `tool_id` of
  // ToolExecution; the I/O error's display text of Io; empty otherwise.
  const std::string& text() const { return text_; }
  // `operation` of InvalidState, `reason` of ToolExecution; empty otherwise.
  const std::string& detail() const { return detail_; }
  const std::string& current() const { return text_; }
  const std::string& operation() const { return detail_; }
  const std::string& tool_id() const { return text_; }
  const std::string& reason() const { return detail_; }
  std::uint32_t limit() const { return limit_; }
  std::error_code io_code() const { return io_code_; }

  // The fixed display text with the data substituted.
  std::string to_string() const;
  // Variant name and data, for log fields: `InvalidState { current: "x", operation: "y" }`.
  std::string debug_string() const;

  friend bool operator==(const DuskwellError&, const DuskwellError&) = default;

 private:
  DuskwellError(Kind kind, std::string text = {}, std::string detail = {})
      : kind_(kind), text_(std::move(text)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string text_;
  std::string detail_;
  std::uint32_t limit_ = 0;
  std::error_code io_code_;
};

// The variant's name as declared, e.g. "ToolExecution".
const char* kind_name(DuskwellError::Kind kind);

inline std::ostream& operator<<(std::ostream& os, const DuskwellError& e) { return os << e.to_string(); }

}  // namespace kestovan::types

// Formats as the display text, so `logger->warn("... error={}", err)` shows the fixed message.
template <>
struct fmt::formatter<kestovan::types::DuskwellError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestovan::types::DuskwellError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
