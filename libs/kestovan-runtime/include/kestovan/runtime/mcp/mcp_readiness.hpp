#pragma once
// Which capabilities the live MCP connections really offer: a calendar check and a
// repository-intelligence check over the connected tools, rendered as a report, a compact
// digest and a prompt appendix; planner hints in mcp_readiness_planner.hpp (src). Pure: no I/O, no state beyond the classifier
// hook below, never fails.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/record.hpp"
#include "plix/contracts/repo_intel.hpp"

namespace kestovan::runtime::tools {
class McpConnection;
}

namespace kestovan::runtime::mcp::mcp_readiness {

inline constexpr std::string_view kCalendarCheck = "calendar";
inline constexpr std::string_view kRepoIntelligenceCheck = "repo_intelligence";

struct McpToolSnapshot {
  std::string server;
  std::string tool;  // the namespaced name
  std::string description;
  friend bool operator==(const McpToolSnapshot&, const McpToolSnapshot&) = default;
};

using ToolReadinessFlags = std::set<std::string>;

struct CalendarProviderHints {
  bool google_like_server_connected = false;
  bool apple_like_server_connected = false;
  bool caldav_like_server_connected = false;
  bool any() const { return google_like_server_connected || apple_like_server_connected || caldav_like_server_connected; }
  friend bool operator==(const CalendarProviderHints&, const CalendarProviderHints&) = default;
  static constexpr std::string_view record_name = "CalendarProviderHints";
  static constexpr auto fields = base::record_fields(
      base::field("google_like_server_connected", &CalendarProviderHints::google_like_server_connected),
      base::field("apple_like_server_connected", &CalendarProviderHints::apple_like_server_connected),
      base::field("caldav_like_server_connected", &CalendarProviderHints::caldav_like_server_connected));
};

struct ReadinessCheckResult {
  std::string id;
  std::optional<std::string> label;
  bool ready = false;
  std::string severity;  // "ok" or "warn"
  std::optional<std::string> missing_reason;
  std::vector<std::string> matched_servers;
  std::vector<std::string> matched_tools;
  CalendarProviderHints provider_hints;
  std::string remediation;
  friend bool operator==(const ReadinessCheckResult&, const ReadinessCheckResult&) = default;
  static constexpr std::string_view record_name = "ReadinessCheckResult";
  static constexpr auto fields = base::record_fields(
      base::field("id", &ReadinessCheckResult::id), base::field("label", &ReadinessCheckResult::label).omit_if_absent(),
      base::field("ready", &ReadinessCheckResult::ready), base::field("severity", &ReadinessCheckResult::severity),
      base::field("missing_reason", &ReadinessCheckResult::missing_reason).omit_if_absent(),
      base::field("matched_servers", &ReadinessCheckResult::matched_servers),
      base::field("matched_tools", &ReadinessCheckResult::matched_tools),
      base::field("provider_hints", &ReadinessCheckResult::provider_hints),
      base::field("remediation", &ReadinessCheckResult::remediation));
};

struct ReadinessReport {
  std::uint32_t version = 1;
  std::map<std::string, ReadinessCheckResult> checks;  // by id
  friend bool operator==(const ReadinessReport&, const ReadinessReport&) = default;
  static constexpr std::string_view record_name = "ReadinessReport";
  static constexpr auto fields =
      base::record_fields(base::field("version", &ReadinessReport::version), base::field("checks", &ReadinessReport::checks));
};

// The calendar check in the shape older API answers use; `missing_reason` is null when ready.
struct CalendarReadinessAlias {
  bool ready = false;
  std::vector<std::string> connected_servers_with_calendar_tools;
  std::vector<std::string> calendar_tool_names;
  CalendarProviderHints provider_hints;
  std::optional<std::string> missing_reason;
  static constexpr std::string_view record_name = "CalendarReadinessAlias";
  static constexpr auto fields = base::record_fields(
      base::field("ready", &CalendarReadinessAlias::ready),
      base::field("connected_servers_with_calendar_tools", &CalendarReadinessAlias::connected_servers_with_calendar_tools),
      base::field("calendar_tool_names", &CalendarReadinessAlias::calendar_tool_names),
      base::field("provider_hints", &CalendarReadinessAlias::provider_hints),
      base::field("missing_reason", &CalendarReadinessAlias::missing_reason));
};

struct EvaluatedMcpReadiness {
  CalendarReadinessAlias calendar;
  std::vector<std::pair<McpToolSnapshot, ToolReadinessFlags>> tool_flags;  // input order
  ReadinessReport report;
};

// The repository-intelligence classifier belongs to the PLIX toolchain host. Until one is
// installed no tool counts as a repository-intelligence tool and the profile is absent without
// a note (the check then gives its own reason); the first evaluation says so in the log once.
struct RepoIntelClassifier {
  // Any of the five classes shows in the tool's name and description.
  std::function<bool(std::string_view tool, std::string_view description)> serves_repo_intelligence;
  std::function<plix::contracts::RepoIntelCapabilityProfile(const std::vector<McpToolSnapshot>&)> classify_inventory;
};
void set_repo_intel_classifier(std::shared_ptr<const RepoIntelClassifier> classifier);

bool tool_matches_calendar(const McpToolSnapshot& snapshot);
ToolReadinessFlags flags_for_tool(std::string_view server, std::string_view tool, std::string_view description);
EvaluatedMcpReadiness evaluate_from_snapshots(const std::vector<McpToolSnapshot>& snapshots);
EvaluatedMcpReadiness evaluate_from_connections(const std::vector<std::shared_ptr<tools::McpConnection>>& connections);

// {"checks": [ids], "ready": {id: flag}, "v": version}; equal reports give equal texts.
nlohmann::json readiness_digest_json(const ReadinessReport& report);
// The system-prompt appendix; a text over `max_bytes` is cut on a character boundary and
// ends "\n…".
std::string format_prompt_appendix(const ReadinessReport& report, std::size_t max_bytes);

}  // namespace kestovan::runtime::mcp::mcp_readiness
