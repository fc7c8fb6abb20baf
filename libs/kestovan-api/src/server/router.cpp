#include "kestovan/api/server/router.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "api_log.hpp"
#include "kestovan/api/channel_bridge/channel_bridge.hpp"
#include "kestovan/api/routes/api_error.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/api/webchat/dashboard_assets.hpp"
#include "kestovan/base/utf8.hpp"
#include "middleware/auth.hpp"
#include "middleware/security_headers.hpp"
#include "rate_limiter/rate_limiter.hpp"
#include "routes/commands.hpp"
#include "server/compression.hpp"
#include "server/cors.hpp"
#include "server/route_table.hpp"
#include "session_auth/session_auth.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

namespace {

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Sources the caller left empty report empty figures.
void fill_missing(CounterSources& s) {
  auto e = CounterSources::empty_figures();
  auto fill = [](auto& target, auto& fallback) {
    if (!target) target = std::move(fallback);
  };
  fill(s.memory_context_metrics, e.memory_context_metrics);
  fill(s.latest_selection_debug, e.latest_selection_debug);
  fill(s.inbox_contract_metrics, e.inbox_contract_metrics);
  fill(s.failure_learning_metrics, e.failure_learning_metrics);
  fill(s.improvement_proposals_metrics, e.improvement_proposals_metrics);
  fill(s.post_turn_learning_metrics, e.post_turn_learning_metrics);
  fill(s.shell_guard_metrics, e.shell_guard_metrics);
  fill(s.resource_governance_metrics, e.resource_governance_metrics);
  fill(s.plix_integration_compile_flags, e.plix_integration_compile_flags);
  fill(s.plix_runtime_engine_env_disabled, e.plix_runtime_engine_env_disabled);
  fill(s.plix_runtime_bridge_metrics, e.plix_runtime_bridge_metrics);
  fill(s.planner_metrics_prometheus, e.planner_metrics_prometheus);
  fill(s.shell_guard_metrics_prometheus, e.shell_guard_metrics_prometheus);
  fill(s.compression_summary, e.compression_summary);
  fill(s.graph_memory_prompt_accounting, e.graph_memory_prompt_accounting);
  fill(s.quota_block_summary, e.quota_block_summary);
}

}  // namespace

class Router::Impl {
 public:
  AppStatePtr state;
  AuthState auth;
  std::vector<std::string> origins;
  std::shared_ptr<RateLimiter> limiter;
  RouteMatcher matcher{route_table()};

  // The layers, outermost first: CORS, tracing, compression, the request log and id,
  // security headers, the rate limit, the Host check and authentication, then the route.
  // They run in one coroutine: a frame per layer cost an allocation and a resumption each
  // on every request, for layers that only look at the request before and at the response
  // after the route.
  asio::awaitable<Response> handle(Request& req) {
    if (req.method == "OPTIONS") co_return cors_preflight(req, origins);

    auto trace_started = std::chrono::steady_clock::now();
    api_log()->debug("started processing request method={} path={}", req.method, req.path());

    std::string id = new_request_id();
    req.request_id = id;
    auto started = std::chrono::steady_clock::now();

    Response res;
    if (auto refusal = admit(req))
      res = std::move(*refusal);
    else
      res = co_await dispatch(req);
    apply_security_headers(res);

    api_log()->info("API request request_id={} method={} path={} status={} latency_ms={}", id, req.method, req.path(),
                    res.status, latency_ms(elapsed_ns(started)));
    res.headers.set("x-request-id", std::move(id));

    compress_response(req, res);

    auto ms = latency_ms(elapsed_ns(trace_started));
    if (res.status >= 500)
      api_log()->error("response failed classification=\"Status code: {}\" latency_ms={}", res.status, ms);
    else
      api_log()->debug("finished processing request status={} latency_ms={}", res.status, ms);

    cors_decorate(req, res, origins);
    co_return res;
  }

  // The rate limit, then the Host check and authentication: the refusal, or nothing when
  // the request may go on to its route.
  std::optional<Response> admit(Request& req) {
    auto cost = operation_cost(req.method, req.path());
    if (!limiter->check(rate_limit_key(req), cost)) return rate_limit_refusal(req, cost);
    if (!host_allowed(auth, req)) return forbidden_host_reply(auth, req);
    auto decision = decide_auth(auth, req);
    switch (decision.verdict) {
      case AuthVerdict::Admit:
        break;
      case AuthVerdict::ForbiddenOrigin:
        return forbidden_origin_reply(req);
      case AuthVerdict::Unauthorized:
        return unauthorized_reply(req, decision.credential_present);
    }
    return std::nullopt;
  }

  asio::awaitable<Response> dispatch(Request& req) {
    auto m = matcher.match(req.path());
    if (!m) co_return Response::empty(404);
    const RouteEntry* entry = m->route->find(req.method);
    if (!entry && req.method == "HEAD") entry = m->route->find("GET");
    if (!entry) {
      Response res = Response::empty(405);
      res.headers.add("allow", m->route->allow);
      co_return res;
    }
    req.route_pattern = std::string(m->route->pattern);
    req.params.clear();
    for (auto& [name, raw] : m->params) {
      auto value = percent_decode(raw);
      if (!base::utf8::is_valid(value))
        co_return Response::text(400, "Invalid URL: Cannot parse a path parameter as UTF-8 text");
      req.params.emplace_back(name, std::move(value));
    }
    if (!entry->fn)
      co_return api_json_error(501, req.request_id_or(), colon_path(entry->path), "Not implemented",
                               fmt::format("{} is not part of this build yet.", entry->handler));
    try {
      co_return co_await entry->fn(state, req);
    } catch (const std::exception& e) {
      api_log()->error("Route handler failed handler={} error={}", entry->handler, e.what());
    }
    co_return api_json_error(500, req.request_id_or(), colon_path(entry->path), "Internal server error",
                             "The request failed inside the server; the daemon log has the details.");
  }
};

asio::awaitable<Response> Router::handle(Request& req) const { return impl_->handle(req); }

Service Router::service() const {
  return [impl = impl_](Request& req) { return impl->handle(req); };
}

asio::awaitable<BuiltRouter> build_router(std::shared_ptr<ApiKernel> kernel, SocketAddress listen_addr,
                                          RouterOptions options) {
  auto config = kernel->config();
  auto state = std::make_shared<AppState>(kernel, listen_addr, *config);
  state->dashboard = options.dashboard ? std::move(options.dashboard) : default_dashboard();
  state->channel_commands = std::move(options.channel_commands);
  state->fixed_command_entries = fixed_command_entries(state->channel_commands);
  fill_missing(options.counters);
  state->counters = std::move(options.counters);

  auto impl = std::make_shared<Router::Impl>();
  impl->state = state;
  std::string key(base::utf8::trim(config->api_key));
  impl->origins = cors_allowed_origins(key, listen_addr);

  const auto& auth = config->auth;
  if (auth.enabled && !auth.password_hash.empty() && !auth.password_hash.starts_with("$argon2"))
    api_log()->warn(
        "Dashboard auth password_hash is not in Argon2id format. Login will fail. Regenerate with: duskwell auth "
        "hash-password");

  impl->auth = AuthState{key, session_signing_secret(*config), auth.enabled, impl->origins, listen_addr};
  impl->limiter = create_rate_limiter(options.rate_limit, std::move(options.clock_ns));
  auto ex = co_await asio::this_coro::executor;
  spawn_upload_expiry_sweeper(ex);
  state->dashboard->spawn_update_check(ex, config->home_dir);
  state->channel_bridge = std::make_shared<ChannelBridgeSlot>();
  co_await start_channel_bridge(state);
  co_return BuiltRouter{std::make_shared<Router>(impl), state};
}

}  // namespace kestovan::api
