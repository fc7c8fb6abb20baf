#include "routes/agent_lifecycle.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "api_log.hpp"
#include "kestovan/api/channel_bridge/channel_bridge.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/types/agent_state.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kClonePath = "/api/agents/:id/clone";
constexpr std::string_view kKillPath = "/api/agents/:id";
constexpr std::string_view kRestartPath = "/api/agents/:id/restart";

constexpr std::array<std::string_view, 8> kCloneIdentityFiles = {
    "SOUL.md", "IDENTITY.md", "USER.md", "TOOLS.md", "MEMORY.md", "AGENTS.md", "BOOTSTRAP.md", "HEARTBEAT.md"};

struct CloneAgentRequest {
  std::string new_name;
  static constexpr std::string_view record_name = "CloneAgentRequest";
  static constexpr auto fields = base::record_fields(base::field("new_name", &CloneAgentRequest::new_name).required());
};

bool under_folder(const fs::path& inner, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), inner.begin(), inner.end()).first == root.end();
}

// Copies the identity files the source workspace holds over the new workspace's. A file
// that resolves outside the source workspace (a link an agent planted) is not read, and
// the copy replaces the target by a rename, so a link there is never written through.
void copy_identity_files(const std::optional<std::string>& from, const std::optional<std::string>& to) {
  if (!from || !to) return;
  std::error_code ec;
  const fs::path src = fs::canonical(*from, ec);
  if (ec) return;
  const fs::path dst = fs::canonical(*to, ec);
  if (ec) return;
  for (std::string_view name : kCloneIdentityFiles) {
    const fs::path file = fs::canonical(src / name, ec);
    if (ec || !under_folder(file, src) || !fs::is_regular_file(file, ec)) continue;
    auto bytes = base::read_file(file);
    if (!bytes) continue;
    (void)base::write_file_atomic(dst / name, *bytes);
  }
}

}  // namespace

asio::awaitable<Response> clone_agent(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<CloneAgentRequest>(req);
  if (!body) co_return std::move(body.error());
  const auto rid = req.request_id_or();
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kClonePath, std::nullopt);
  const std::string& new_name = body->new_name;
  if (base::utf8::char_count(new_name) > kMaxCloneNameChars)
    co_return api_json_error(413, rid, kClonePath, "Name too long", "Name exceeds max length (256 chars).");
  if (base::utf8::trim(new_name).empty())
    co_return api_json_error(400, rid, kClonePath, "Invalid new_name", "new_name cannot be empty.");
  if (auto problem = kernel::agent_name_problem(new_name))
    co_return api_json_error(400, rid, kClonePath, "Invalid new_name", *problem);
  auto source = state->kernel->registry().get(*id);
  if (!source) co_return agent_not_found(rid, kClonePath, raw, "Use GET /api/agents to list agents.");

  types::AgentManifest manifest = source->manifest;
  manifest.name = new_name;
  manifest.workspace.reset();  // the kernel gives the copy a workspace of its own
  auto spawned = state->kernel->spawn_agent(std::move(manifest));
  if (!spawned)
    co_return api_json_error(500, rid, kClonePath, "Clone failed", "Clone spawn failed: " + spawned.error());

  // Best effort from here on: the clone exists whatever the copies do.
  if (auto copy = state->kernel->registry().get(*spawned))
    copy_identity_files(source->manifest.workspace, copy->manifest.workspace);
  (void)state->kernel->registry().update_identity(*spawned, source->identity);
  // Chat bindings and broadcast routes may name the clone at once.
  register_agent_on_bridge(*state, new_name, *spawned);

  nlohmann::ordered_json reply;
  reply["agent_id"] = spawned->to_string();
  reply["name"] = new_name;
  co_return Response::json(201, base::compact_json(reply));
}

asio::awaitable<Response> kill_agent(AppStatePtr state, Request& req) {
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kKillPath, kListIdsHint);
  if (auto killed = state->kernel->kill_agent(*id); !killed) {
    api_log()->warn("kill_agent failed for {}: {}", raw, killed.error());
    co_return api_json_error(404, req.request_id_or(), kKillPath, "Agent not found or already terminated",
                             killed.error(), "The agent may have exited; refresh GET /api/agents.");
  }
  co_return json_reply(200, Json{{"agent_id", raw}, {"status", "killed"}});
}

asio::awaitable<Response> restart_agent(AppStatePtr state, Request& req) {
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kRestartPath, kListIdsHint);
  auto entry = state->kernel->registry().get(*id);
  if (!entry)
    co_return agent_not_found(req.request_id_or(), kRestartPath, raw,
                              "Spawn an agent or pick a valid id from GET /api/agents.");
  const std::string previous(types::display_name(entry->state));
  const bool cancelled = state->kernel->stop_agent_run(*id);
  (void)state->kernel->registry().set_state(*id, types::AgentState::Running);  // gone meanwhile: nothing to set
  api_log()->info("Agent restarted via API agent={} previous_state={} task_cancelled={}", entry->name, previous,
                  cancelled);
  co_return json_reply(200, Json{{"agent", entry->name},
                                 {"agent_id", raw},
                                 {"previous_state", previous},
                                 {"status", "restarted"},
                                 {"task_cancelled", cancelled}});
}

}  // namespace kestovan::api::routes
