// Custom events on the kernel's bus, and the clock as the model should read it: UTC and the
// machine's local time with its offset.

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/service_tools.hpp"
#include "tools/service_tool_support.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace service_detail;

// "+05:45"; seconds are added only when the offset has them.
std::string offset_text(long offset_secs) {
  const char sign = offset_secs < 0 ? '-' : '+';
  const long a = offset_secs < 0 ? -offset_secs : offset_secs;
  std::string out = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

// The fraction of a second with the fewest of 3, 6 or 9 digits that show it exactly.
std::string fraction_text(long nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string rfc3339(const std::tm& tm, long nanos, long offset_secs) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction_text(nanos), offset_text(offset_secs));
}

constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

awaitable<ToolOutcome> tool_event_publish(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto type = svc_text(input, "event_type");
  if (!type) co_return std::unexpected(svc_missing("event_type"));
  const json* payload = svc_member(input, "payload");
  json data = payload ? *payload : json::object();
  auto published = co_await kernel->publish_event(*type, std::move(data));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return fmt::format("Event '{}' published successfully.", *type);
}

std::string tool_system_time() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.count());
  ::tzset();
  std::tm utc{};
  std::tm local{};
  ::gmtime_r(&t, &utc);
  ::localtime_r(&t, &local);
  const long offset = local.tm_gmtoff;
  const json report = {
      {"date", fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday)},
      {"day_of_week", kWeekdays[local.tm_wday % 7]},
      {"local", rfc3339(local, nanos, offset)},
      {"time", fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec)},
      {"timezone", offset_text(offset)},
      {"unix_epoch", static_cast<std::int64_t>(t)},
      {"utc", rfc3339(utc, nanos, 0)},
      {"utc_offset", offset_text(offset - offset % 60)},
  };
  auto printed = svc_pretty_json(report);
  return printed ? *printed : rfc3339(utc, nanos, 0);
}

namespace {

awaitable<ToolOutcome> route_system_time(const json&, const DispatchContext&) { co_return tool_system_time(); }

}  // namespace

void register_event_time_tools(ToolRoutingTable& table) {
  table.add("event_publish", &route_with_kernel<&tool_event_publish>);
  table.add("system_time", &route_system_time);
}

}  // namespace kestovan::runtime::tools
