// Hands seen and driven by agents: the kernel's hand registry answers JSON, these tools render
// it as short reports. Missing members of an answer take defaults, never fail the tool.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/service_tools.hpp"
#include "tools/service_tool_support.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace service_detail;

std::string hand_field(const json& answer, const char* key, std::string_view fallback) {
  return svc_text(answer, key).value_or(std::string(fallback));
}

std::string hand_marker(const json& hand) {
  const auto status = svc_text(hand, "status");
  if (status == "Active") return "[ACTIVE]";
  if (status == "Paused") return "[PAUSED]";
  return "[available]";
}

}  // namespace

awaitable<ToolOutcome> tool_hand_list(KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  const auto hands = kernel->hand_list();
  if (hands.empty()) co_return std::string("No Hands available. Install hands to enable curated autonomous packages.");
  std::string out = "Available Hands:\n\n";
  for (const auto& hand : hands) {
    out += fmt::format("{} {} ({}) {}\n", hand_field(hand, "icon", ""), hand_field(hand, "name", "?"),
                       hand_field(hand, "id", "?"), hand_marker(hand));
    if (auto description = svc_text(hand, "description"); description && !description->empty())
      out += fmt::format("  {}\n", *description);
    if (auto instance = svc_text(hand, "instance_id")) out += fmt::format("  Instance: {}\n", *instance);
    out += "\n";
  }
  // The lines are joined by line feeds: the last empty line leaves one line feed at the end.
  out.pop_back();
  co_return out;
}

awaitable<ToolOutcome> tool_hand_activate(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto id = svc_text(input, "hand_id");
  if (!id) co_return std::unexpected(svc_missing("hand_id"));
  std::map<std::string, json> config;
  if (const json* c = svc_member(input, "config"); c && c->is_object())
    for (const auto& [k, v] : c->items()) config.emplace(k, v);
  auto answer = kernel->hand_activate(*id, std::move(config));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return fmt::format("Hand '{}' activated!\n  Instance: {}\n  Agent: {} ({})", *id,
                        hand_field(*answer, "instance_id", "?"), hand_field(*answer, "agent_name", "?"),
                        hand_field(*answer, "status", "?"));
}

awaitable<ToolOutcome> tool_hand_status(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto id = svc_text(input, "hand_id");
  if (!id) co_return std::unexpected(svc_missing("hand_id"));
  auto answer = kernel->hand_status(*id);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json& a = *answer;
  co_return fmt::format("{} {} \u2014 {}\n  Instance: {}\n  Agent: {}\n  Activated: {}", hand_field(a, "icon", ""),
                        hand_field(a, "name", *id), hand_field(a, "status", "unknown"),
                        hand_field(a, "instance_id", "?"), hand_field(a, "agent_name", "?"),
                        hand_field(a, "activated_at", "?"));
}

awaitable<ToolOutcome> tool_hand_deactivate(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto id = svc_text(input, "instance_id");
  if (!id) co_return std::unexpected(svc_missing("instance_id"));
  auto done = kernel->hand_deactivate(*id);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return fmt::format("Hand instance '{}' deactivated.", *id);
}

namespace {

awaitable<ToolOutcome> route_hand_list(const json&, const DispatchContext& c) {
  auto out = co_await tool_hand_list(c.kernel);
  co_return out;
}

}  // namespace

void register_hand_tools(ToolRoutingTable& table) {
  table.add("hand_list", &route_hand_list);
  table.add("hand_activate", &route_with_kernel<&tool_hand_activate>);
  table.add("hand_status", &route_with_kernel<&tool_hand_status>);
  table.add("hand_deactivate", &route_with_kernel<&tool_hand_deactivate>);
}

}  // namespace kestovan::runtime::tools
