#include "dashboard_sideload/sideload.hpp"

#include <nlohmann/json.hpp>

#include "kestovan/api/webchat/dashboard_assets.hpp"
#include "kestovan/base/json_text.hpp"

namespace kestovan::api::dashboard_sideload {

namespace asio = boost::asio;

namespace {

nlohmann::ordered_json manifest_json(const std::optional<InstalledDashboardManifest>& m) {
  if (!m) return nullptr;
  return nlohmann::ordered_json{{"version", m->version}, {"sha256", m->sha256}, {"installed_at", m->installed_at}};
}

}  // namespace

asio::awaitable<Response> sideload_status(AppStatePtr state, Request&) {
  auto home = state->kernel->config()->home_dir;
  const auto& dashboard = *state->dashboard;
  nlohmann::ordered_json body;
  body["source"] = std::string(dashboard.resolve_dashboard_source(home).label());
  body["installed"] = manifest_json(dashboard.load_installed_manifest(home));
  body["pending_reload"] = manifest_json(dashboard.load_pending_reload(home));
  co_return Response::json(200, base::compact_json(body));
}

asio::awaitable<Response> sideload_reload_ack(AppStatePtr state, Request&) {
  auto cleared = state->dashboard->clear_pending_reload(state->kernel->config()->home_dir);
  if (cleared) co_return Response::json(200, R"({"ok":true})");
  nlohmann::ordered_json body;
  body["error"] = cleared.error();
  body["ok"] = false;
  co_return Response::json(500, base::compact_json(body));
}

}  // namespace kestovan::api::dashboard_sideload
