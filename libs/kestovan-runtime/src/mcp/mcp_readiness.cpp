// The MCP readiness report: calendar and repository-intelligence checks over the tools of the
// live connections.

#include "kestovan/runtime/mcp/mcp_readiness.hpp"

#include "mcp_readiness_planner.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"

namespace kestovan::runtime::mcp::mcp_readiness {

namespace {

constexpr std::string_view kCalendarMissing =
    "No connected MCP server exposed calendar/event tools. Configure Google Calendar, Apple/CalDAV, or another "
    "calendar MCP integration.";
constexpr std::string_view kCalendarRemedyHinted =
    "A calendar-related MCP server appears connected, but no calendar/event tools were detected. Verify the server "
    "exposes tools/list entries for calendar or event operations.";
constexpr std::string_view kCalendarRemedy =
    "Add a calendar MCP server (Google Calendar or Apple/CalDAV) in ~/.kestovan/config.toml, then reload "
    "integrations or restart the daemon. See docs/mcp-a2a.md (Calendar MCP).";
constexpr std::string_view kRepoMissing =
    "No repo-intelligence MCP tools detected (hybrid query, symbol context, impact/blast radius). Connect a "
    "GitNexus-class MCP server or index your repo locally.";
constexpr std::string_view kRepoRemedy =
    "Add an MCP server that exposes codebase analysis tools (e.g. `npx -y gitnexus@latest mcp`), run `gitnexus "
    "analyze` in the repo, then reload MCP integrations. See docs/mcp-a2a.md (Repo intelligence MCP).";

constexpr std::array<std::string_view, 5> kCalendarWords = {"calendar", "event", "schedule", "caldav", "ical"};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::shared_mutex& classifier_mutex() {
  static std::shared_mutex m;
  return m;
}
std::shared_ptr<const RepoIntelClassifier>& classifier_slot() {
  static std::shared_ptr<const RepoIntelClassifier> c;
  return c;
}

std::shared_ptr<const RepoIntelClassifier> current_classifier() {
  std::shared_lock lock(classifier_mutex());
  std::shared_ptr<const RepoIntelClassifier> c = classifier_slot();
  if (!c) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      base::logger("kestovan_runtime::mcp")->info("repo-intelligence classifier: not available in this build");
  }
  return c;
}

bool serves_repo(const RepoIntelClassifier* c, const McpToolSnapshot& s) {
  return c != nullptr && c->serves_repo_intelligence && c->serves_repo_intelligence(s.tool, s.description);
}

plix::contracts::RepoIntelCapabilityProfile classify(const RepoIntelClassifier* c,
                                                     const std::vector<McpToolSnapshot>& snapshots) {
  if (c != nullptr && c->classify_inventory) return c->classify_inventory(snapshots);
  return {};  // absent, no note
}

std::vector<McpToolSnapshot> snapshots_of(const std::vector<std::shared_ptr<tools::McpConnection>>& connections) {
  std::vector<McpToolSnapshot> out;
  for (const auto& conn : connections) {
    if (!conn) continue;
    const std::string server = conn->server_name();
    for (const types::ToolDefinition& t : conn->tools()) out.push_back({server, t.name, t.description});
  }
  return out;
}

// A check over the tools that pass `test`: their distinct servers and names, sorted, and the
// check id added to each passing tool's flags.
template <class Test>
ReadinessCheckResult matched_check(std::vector<std::pair<McpToolSnapshot, ToolReadinessFlags>>& tool_flags,
                                   std::string_view id, std::string_view label, Test test) {
  std::set<std::string> servers, tools;
  for (auto& [s, flags] : tool_flags) {
    if (!test(s)) continue;
    servers.insert(s.server);
    tools.insert(s.tool);
    flags.insert(std::string(id));
  }
  ReadinessCheckResult check;
  check.id = std::string(id);
  check.label = std::string(label);
  check.matched_servers.assign(servers.begin(), servers.end());
  check.matched_tools.assign(tools.begin(), tools.end());
  return check;
}

void settle_check(ReadinessCheckResult& check, bool ready, std::string missing_reason, std::string_view remedy) {
  check.ready = ready;
  check.severity = ready ? "ok" : "warn";
  if (ready) return;
  check.missing_reason = std::move(missing_reason);
  check.remediation = std::string(remedy);
}

}  // namespace

void set_repo_intel_classifier(std::shared_ptr<const RepoIntelClassifier> classifier) {
  std::unique_lock lock(classifier_mutex());
  classifier_slot() = std::move(classifier);
}

bool tool_matches_calendar(const McpToolSnapshot& snapshot) {
  const std::string tool = base::ascii_lower(snapshot.tool);
  for (std::string_view w : kCalendarWords)
    if (tool.find(w) != std::string::npos) return true;
  const std::string description = base::ascii_lower(snapshot.description);
  for (std::string_view w : kCalendarWords)
    if (description.find(w) != std::string::npos) return true;
  return false;
}

ToolReadinessFlags flags_for_tool(std::string_view server, std::string_view tool, std::string_view description) {
  const McpToolSnapshot s{std::string(server), std::string(tool), std::string(description)};
  ToolReadinessFlags flags;
  if (tool_matches_calendar(s)) flags.insert(std::string(kCalendarCheck));
  const auto classifier = current_classifier();
  if (serves_repo(classifier.get(), s)) flags.insert(std::string(kRepoIntelligenceCheck));
  return flags;
}

EvaluatedMcpReadiness evaluate_from_snapshots(const std::vector<McpToolSnapshot>& snapshots) {
  EvaluatedMcpReadiness out;
  for (const McpToolSnapshot& s : snapshots) out.tool_flags.emplace_back(s, ToolReadinessFlags{});

  CalendarProviderHints hints;
  for (const McpToolSnapshot& s : snapshots) {
    const std::string server = base::ascii_lower(s.server);
    if (contains_any(server, {"google", "gcal", "gmail"})) hints.google_like_server_connected = true;
    if (contains_any(server, {"apple", "icloud", "macos"})) hints.apple_like_server_connected = true;
    if (contains_any(server, {"caldav", "ical"})) hints.caldav_like_server_connected = true;
  }

  ReadinessCheckResult cal = matched_check(out.tool_flags, kCalendarCheck, "Calendar", tool_matches_calendar);
  cal.provider_hints = hints;
  settle_check(cal, !cal.matched_tools.empty(), std::string(kCalendarMissing),
               hints.any() ? kCalendarRemedyHinted : kCalendarRemedy);
  out.calendar = {cal.ready, cal.matched_servers, cal.matched_tools, hints, cal.missing_reason};
  out.report.checks.emplace(cal.id, cal);

  const auto classifier = current_classifier();
  const plix::contracts::RepoIntelCapabilityProfile profile = classify(classifier.get(), snapshots);
  ReadinessCheckResult repo =
      matched_check(out.tool_flags, kRepoIntelligenceCheck, "Repo intelligence",
                    [&](const McpToolSnapshot& snap) { return serves_repo(classifier.get(), snap); });
  settle_check(repo, profile.state == plix::contracts::RepoIntelCapabilityState::Ready,
               profile.note ? *profile.note : std::string(kRepoMissing), kRepoRemedy);
  out.report.checks.emplace(repo.id, std::move(repo));
  return out;
}

EvaluatedMcpReadiness evaluate_from_connections(const std::vector<std::shared_ptr<tools::McpConnection>>& connections) {
  return evaluate_from_snapshots(snapshots_of(connections));
}

nlohmann::json readiness_digest_json(const ReadinessReport& report) {
  nlohmann::json checks = nlohmann::json::array();
  nlohmann::json ready = nlohmann::json::object();
  for (const auto& [id, check] : report.checks) {
    checks.push_back(id);
    ready[id] = check.ready;
  }
  return {{"checks", std::move(checks)}, {"ready", std::move(ready)}, {"v", report.version}};
}

std::string format_prompt_appendix(const ReadinessReport& report, std::size_t max_bytes) {
  if (report.checks.empty()) return {};
  std::string text = "## MCP tool readiness (host snapshot)\n";
  text += fmt::format(
      "Schema v{} — use MCP tools only when the relevant check is ready; do not assume OS-level calendar APIs.",
      report.version);
  for (const auto& [id, check] : report.checks) {
    text += fmt::format("\n- {}: {}", id, check.ready ? "ready" : "not_ready");
    if (!check.ready && check.missing_reason)
      text += fmt::format(" — {}", base::utf8::take_chars(*check.missing_reason, 160));
  }
  if (text.size() <= max_bytes) return text;
  text.resize(base::utf8::floor_char_boundary(text, max_bytes));
  return text + "\n…";
}

tessik::provider_api::PlannerContextHints planner_context_hints_from_connections(
    const std::vector<std::shared_ptr<tools::McpConnection>>& connections) {
  const auto classifier = current_classifier();
  const auto profile = classify(classifier.get(), snapshots_of(connections));
  tessik::provider_api::PlannerContextHints hints;
  hints.context_freshness = "unknown";
  hints.repo_intelligence_mcp_ready = profile.state == plix::contracts::RepoIntelCapabilityState::Ready;
  hints.freshness_known_at_plan_time = false;
  return hints;
}

}  // namespace kestovan::runtime::mcp::mcp_readiness
