#pragma once
// What the kernel-service tool families share: their registration in the routing table, the
// no-kernel text, reading input members and printing JSON answers.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/runtime/tools/orchestration/orchestration_tools.hpp"
#include "kestovan/runtime/tools/tool_dispatch.hpp"
#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools {

void register_schedule_tools(ToolRoutingTable& table);
void register_task_queue_tools(ToolRoutingTable& table);
void register_shared_memory_tools(ToolRoutingTable& table);
void register_knowledge_tools(ToolRoutingTable& table);
void register_event_time_tools(ToolRoutingTable& table);
void register_hand_tools(ToolRoutingTable& table);
void register_email_tools(ToolRoutingTable& table);
void register_channel_tools(ToolRoutingTable& table);

namespace service_detail {

inline ToolOutcome svc_no_kernel() { return std::unexpected(std::string(kNoKernelText)); }

inline std::string svc_missing(std::string_view member) { return fmt::format("Missing '{}' parameter", member); }

// The member of an object input; nothing when the input is no object or lacks it.
inline const nlohmann::json* svc_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

inline std::optional<std::string> svc_text(const nlohmann::json& input, const char* key) {
  const auto* v = svc_member(input, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A string member holding at least one byte.
inline std::optional<std::string> svc_non_empty_text(const nlohmann::json& input, const char* key) {
  auto v = svc_text(input, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Two-space indented JSON; invalid UTF-8 in a value is the only way it can fail.
inline std::expected<std::string, std::string> svc_pretty_json(const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

inline std::expected<std::string, std::string> svc_compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The route of a body that takes its input and the kernel handle only.
template <boost::asio::awaitable<ToolOutcome> (*Body)(nlohmann::json, KernelHandle*)>
boost::asio::awaitable<ToolOutcome> route_with_kernel(const nlohmann::json& input, const DispatchContext& c) {
  auto out = co_await Body(input, c.kernel);
  co_return out;
}

// The route of a body that also acts for the calling agent.
template <boost::asio::awaitable<ToolOutcome> (*Body)(nlohmann::json, KernelHandle*, std::optional<std::string>)>
boost::asio::awaitable<ToolOutcome> route_for_agent(const nlohmann::json& input, const DispatchContext& c) {
  auto out = co_await Body(input, c.kernel, c.caller_agent_id);
  co_return out;
}

}  // namespace service_detail
}  // namespace kestovan::runtime::tools
