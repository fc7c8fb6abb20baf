#pragma once
// One right an agent holds (a grant) or an action needs (a requirement), and the
// matching between them.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::types {

enum class CapabilityKind : std::uint8_t {
  FileRead,
  FileWrite,
  NetConnect,
  NetListen,
  ToolInvoke,
  ToolAll,
  LlmQuery,
  LlmMaxTokens,
  AgentSpawn,
  AgentMessage,
  AgentKill,
  MemoryRead,
  MemoryWrite,
  ShellExec,
  EnvRead,
  XwpDiscover,
  XwpConnect,
  XwpAdvertise,
  EconSpend,
  EconEarn,
  EconTransfer,
};

struct Capability {
  CapabilityKind kind = CapabilityKind::ToolAll;
  std::string pattern;       // the pattern or tool name of the kinds that carry one
  std::uint64_t number = 0;  // NetListen port, LlmMaxTokens limit
  double amount = 0.0;       // EconSpend amount

  static Capability FileRead(std::string pattern) { return with_pattern(CapabilityKind::FileRead, std::move(pattern)); }
  static Capability FileWrite(std::string pattern) {
    return with_pattern(CapabilityKind::FileWrite, std::move(pattern));
  }
  static Capability NetConnect(std::string pattern) {
    return with_pattern(CapabilityKind::NetConnect, std::move(pattern));
  }
  static Capability NetListen(std::uint16_t port) { return {CapabilityKind::NetListen, {}, port, 0.0}; }
  static Capability ToolInvoke(std::string tool) { return with_pattern(CapabilityKind::ToolInvoke, std::move(tool)); }
  static Capability ToolAll() { return {CapabilityKind::ToolAll, {}, 0, 0.0}; }
  static Capability LlmQuery(std::string pattern) { return with_pattern(CapabilityKind::LlmQuery, std::move(pattern)); }
  static Capability LlmMaxTokens(std::uint64_t limit) { return {CapabilityKind::LlmMaxTokens, {}, limit, 0.0}; }
  static Capability AgentSpawn() { return {CapabilityKind::AgentSpawn, {}, 0, 0.0}; }
  static Capability AgentMessage(std::string pattern) {
    return with_pattern(CapabilityKind::AgentMessage, std::move(pattern));
  }
  static Capability AgentKill(std::string pattern) {
    return with_pattern(CapabilityKind::AgentKill, std::move(pattern));
  }
  static Capability MemoryRead(std::string pattern) {
    return with_pattern(CapabilityKind::MemoryRead, std::move(pattern));
  }
  static Capability MemoryWrite(std::string pattern) {
    return with_pattern(CapabilityKind::MemoryWrite, std::move(pattern));
  }
  static Capability ShellExec(std::string pattern) {
    return with_pattern(CapabilityKind::ShellExec, std::move(pattern));
  }
  static Capability EnvRead(std::string pattern) { return with_pattern(CapabilityKind::EnvRead, std::move(pattern)); }
  static Capability XwpDiscover() { return {CapabilityKind::XwpDiscover, {}, 0, 0.0}; }
  static Capability XwpConnect(std::string pattern) {
    return with_pattern(CapabilityKind::XwpConnect, std::move(pattern));
  }
  static Capability XwpAdvertise() { return {CapabilityKind::XwpAdvertise, {}, 0, 0.0}; }
  static Capability EconSpend(double amount) { return {CapabilityKind::EconSpend, {}, 0, amount}; }
  static Capability EconEarn() { return {CapabilityKind::EconEarn, {}, 0, 0.0}; }
  static Capability EconTransfer(std::string pattern) {
    return with_pattern(CapabilityKind::EconTransfer, std::move(pattern));
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(number); }

  friend bool operator==(const Capability&, const Capability&) = default;

 private:
  static Capability with_pattern(CapabilityKind kind, std::string pattern) {
    return {kind, std::move(pattern), 0, 0.0};
  }
};

// The kind's name as declared, e.g. "ToolInvoke".
std::string_view capability_kind_name(CapabilityKind kind);

// The debug form shown to models: "ToolInvoke(\"file_read\")", "AgentSpawn", "NetListen(8080)".
std::string capability_debug(const Capability& c);
// A list of them: "[" + entries joined by ", " + "]".
std::string capabilities_debug(std::span<const Capability> list);

// Byte-exact glob with one "*" wildcard: "*", "*suffix", "prefix*" or "head*tail".
bool glob_matches(std::string_view pattern, std::string_view value);

// Whether `granted` covers `required`.
bool capability_matches(const Capability& granted, const Capability& required);

// Reads a model-supplied list of required capabilities; the error is the message to
// hand back to the model.
std::expected<std::vector<Capability>, std::string> parse_capability_requirements_array(
    std::span<const nlohmann::json> elements);

}  // namespace kestovan::types
