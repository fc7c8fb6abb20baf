#include "routes/agent_identity_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "kestovan/base/file.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kIdentityFiles = {"SOUL.md",   "IDENTITY.md", "USER.md",      "TOOLS.md",
                                                            "MEMORY.md", "AGENTS.md",   "BOOTSTRAP.md", "HEARTBEAT.md"};
constexpr std::string_view kFilesListPath = "/api/agents/:id/files";
constexpr std::string_view kOneFilePath = "/api/agents/:id/files/:filename";

bool identity_file_allowed(std::string_view name) {
  return std::find(kIdentityFiles.begin(), kIdentityFiles.end(), name) != kIdentityFiles.end();
}

struct SetAgentFileRequest {
  std::string content;
  static constexpr std::string_view record_name = "SetAgentFileRequest";
  static constexpr auto fields = base::record_fields(base::field("content", &SetAgentFileRequest::content).required());
};

// `inner` lies under `root` (both canonical), compared component by component.
bool path_lies_under(const fs::path& inner, const fs::path& root) {
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i)
    if (i == inner.end() || *i != *r) return false;
  return true;
}

Response file_error(const Request& req, std::string_view path, unsigned status, std::string_view text,
                    std::string detail, std::optional<std::string_view> hint = std::nullopt) {
  return api_json_error(status, req.request_id_or(), path, text, std::move(detail), hint);
}

// The agent's workspace as stored, or the 404 reply.
std::expected<fs::path, Response> agent_workspace(AppState& state, const Request& req, std::string_view path,
                                                  const types::AgentId& id, const std::string& raw) {
  auto entry = state.kernel->registry().get(id);
  if (!entry)
    return std::unexpected(file_error(req, path, 404, "Agent not found", "No agent registered for id " + raw + ".",
                                      "Use GET /api/agents to list agents."));
  if (!entry->manifest.workspace)
    return std::unexpected(
        file_error(req, path, 404, "No workspace", "This agent has no workspace directory configured."));
  return *entry->manifest.workspace;
}

Response workspace_path_error(const Request& req) {
  return file_error(req, kOneFilePath, 500, "Workspace path error", "Could not canonicalize the agent workspace path.");
}
Response traversal_denied(const Request& req) {
  return file_error(req, kOneFilePath, 403, "Path traversal denied", "Resolved path escapes the workspace directory.");
}

// Two writes of one file share its temporary name; they take turns.
std::mutex& write_lock(const fs::path& target) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(table_mu);
  auto& slot = locks[target.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Creates `path` (which must not exist; a link there is not followed) holding `data`.
std::expected<void, std::error_code> write_new_file(const fs::path& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace

std::span<const std::string_view> identity_file_names() { return kIdentityFiles; }

asio::awaitable<Response> list_agent_files(AppStatePtr state, Request& req) {
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kFilesListPath, std::nullopt);
  auto workspace = agent_workspace(*state, req, kFilesListPath, *id, raw);
  if (!workspace) co_return std::move(workspace.error());
  nlohmann::json files = nlohmann::json::array();
  for (std::string_view name : kIdentityFiles) {
    const fs::path p = *workspace / name;
    std::error_code ec;
    const auto st = fs::status(p, ec);
    const bool exists = !ec && fs::exists(st);
    std::uintmax_t size = 0;
    if (exists) {
      // A directory reports the size its file system gives it.
      struct stat sb {};
      if (::stat(p.c_str(), &sb) == 0) size = static_cast<std::uintmax_t>(sb.st_size);
    }
    files.push_back({{"exists", exists}, {"name", name}, {"size_bytes", size}});
  }
  co_return json_reply(200, {{"files", std::move(files)}});
}

asio::awaitable<Response> get_agent_file(AppStatePtr state, Request& req) {
  const std::string raw = path_param(req, "id");
  const std::string name = path_param(req, "filename");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kOneFilePath, std::nullopt);
  if (!identity_file_allowed(name))
    co_return file_error(req, kOneFilePath, 400, "File not allowed",
                         "Filename must be one of the whitelisted identity files.");
  auto workspace = agent_workspace(*state, req, kOneFilePath, *id, raw);
  if (!workspace) co_return std::move(workspace.error());
  std::error_code ec;
  const fs::path target = fs::canonical(*workspace / name, ec);
  if (ec)
    co_return file_error(req, kOneFilePath, 404, "File not found", "The file does not exist or could not be accessed.");
  const fs::path root = fs::canonical(*workspace, ec);
  if (ec) co_return workspace_path_error(req);
  if (!path_lies_under(target, root)) co_return traversal_denied(req);
  auto content = base::read_file(target);
  if (!content || !base::utf8::is_valid(*content))
    co_return file_error(req, kOneFilePath, 404, "File not found", "Could not read file contents.");
  const auto size = content->size();
  co_return json_reply(200, {{"content", std::move(*content)}, {"name", name}, {"size_bytes", size}});
}

asio::awaitable<Response> set_agent_file(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<SetAgentFileRequest>(req);
  if (!body) co_return std::move(body.error());
  const std::string raw = path_param(req, "id");
  const std::string name = path_param(req, "filename");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kOneFilePath, std::nullopt);
  if (!identity_file_allowed(name))
    co_return file_error(req, kOneFilePath, 400, "File not allowed",
                         "Filename must be one of the whitelisted identity files.");
  if (body->content.size() > kMaxIdentityFileBytes)
    co_return file_error(req, kOneFilePath, 413, "Payload too large",
                         "File content exceeds max size (" + std::to_string(kMaxIdentityFileBytes) + " bytes).");
  auto workspace = agent_workspace(*state, req, kOneFilePath, *id, raw);
  if (!workspace) co_return std::move(workspace.error());
  std::error_code ec;
  const fs::path root = fs::canonical(*workspace, ec);
  if (ec) co_return workspace_path_error(req);
  const fs::path target = *workspace / name;
  fs::path checked = target;
  if (fs::exists(target, ec)) {
    if (auto c = fs::canonical(target, ec); !ec) checked = c;
  } else if (target.has_parent_path()) {
    if (auto parent = fs::canonical(target.parent_path(), ec); !ec) checked = parent / name;
  }
  // A path that could not be resolved is not trusted to be inside.
  if (!path_lies_under(checked.lexically_normal(), root)) co_return traversal_denied(req);

  std::lock_guard serialised(write_lock(target));
  const fs::path tmp = *workspace / ("." + name + ".tmp");
  // The temporary name is made afresh and never followed: a link planted there cannot send
  // the content out of the workspace.
  ::unlink(tmp.c_str());
  if (auto written = write_new_file(tmp, body->content); !written) {
    ::unlink(tmp.c_str());
    co_return file_error(req, kOneFilePath, 500, "Write failed", written.error().message());
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(tmp, ec);
    co_return file_error(req, kOneFilePath, 500, "Rename failed", why);
  }
  co_return json_reply(200, {{"name", name}, {"size_bytes", body->content.size()}, {"status", "ok"}});
}

}  // namespace kestovan::api::routes
