// One key-value memory shared by every agent. The kernel's calls touch the database on the
// calling thread, so they run on the blocking pool, never on the turn's executor.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/blocking.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/service_tools.hpp"
#include "tools/service_tool_support.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace service_detail;

template <class F>
awaitable<ToolOutcome> memory_blocking(F work) {
  auto r = co_await base::run_blocking(std::move(work));
  if (!r) co_return std::unexpected(fmt::format("Internal error: {}", r.error().message));
  co_return std::move(*r);
}

}  // namespace

awaitable<ToolOutcome> tool_memory_store(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto key = svc_text(input, "key");
  if (!key) co_return std::unexpected(svc_missing("key"));
  const json* value = svc_member(input, "value");
  if (!value) co_return std::unexpected(svc_missing("value"));
  auto work = [kernel, key = std::move(*key), value = *value]() -> ToolOutcome {
    auto stored = kernel->memory_store(key, value);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return fmt::format("Stored value under key '{}'.", key);
  };
  auto out = co_await memory_blocking(std::move(work));
  co_return out;
}

awaitable<ToolOutcome> tool_memory_recall(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto key = svc_text(input, "key");
  if (!key) co_return std::unexpected(svc_missing("key"));
  auto work = [kernel, key = std::move(*key)]() -> ToolOutcome {
    auto value = kernel->memory_recall(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return fmt::format("No value found for key '{}'.", key);
    auto printed = svc_pretty_json(**value);
    if (printed) return std::move(*printed);
    return (*value)->dump(-1, ' ', false, json::error_handler_t::replace);
  };
  auto out = co_await memory_blocking(std::move(work));
  co_return out;
}

awaitable<ToolOutcome> tool_memory_list(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto prefix = svc_text(input, "prefix");
  auto work = [kernel, prefix = std::move(prefix)]() -> ToolOutcome {
    auto pairs = kernel->memory_list(prefix);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    if (pairs->empty()) {
      if (prefix) return fmt::format("No memory keys found matching prefix '{}'.", *prefix);
      return std::string("No memory keys stored yet.");
    }
    json listing = json::array();
    for (auto& [key, value] : *pairs) listing.push_back({{"key", key}, {"value", std::move(value)}});
    auto printed = svc_pretty_json(listing);
    if (!printed) return std::unexpected(fmt::format("Serialize error: {}", printed.error()));
    return std::move(*printed);
  };
  auto out = co_await memory_blocking(std::move(work));
  co_return out;
}

void register_shared_memory_tools(ToolRoutingTable& table) {
  table.add("memory_store", &route_with_kernel<&tool_memory_store>);
  table.add("memory_recall", &route_with_kernel<&tool_memory_recall>);
  table.add("memory_list", &route_with_kernel<&tool_memory_list>);
}

}  // namespace kestovan::runtime::tools
