// Agent bindings, device pairing and the WhatsApp Web QR login routes.

#include <fmt/format.h>

#include <cctype>

#include "api_log.hpp"
#include "kestovan/api/channel_bridge/channel_bridge.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/pairing.hpp"
#include "kestovan/kernel/whatsapp_gateway.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "routes/channel_routes.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Response no_kernel(const Request& req, std::string_view path) {
  return api_json_error(503, req.request_id_or(), path, "Kernel not available",
                        "This server runs without the kernel's services.");
}

// The kernel's list as config.toml's `bindings`, so a restart keeps it.
std::expected<void, std::string> persist_bindings(const fs::path& path, const std::vector<types::AgentBinding>& list) {
  auto doc = kernel::parse_config_toml_file(path);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->is_map()) return std::unexpected(std::string("Config is not a TOML table"));
  base::Value array = base::Value::array();
  for (const auto& b : list) array.push(base::to_value(b, base::Format::Toml));
  doc->set("bindings", std::move(array));
  auto text = base::emit_toml(*doc);
  if (!text) return std::unexpected(text.error());
  if (auto written = kernel::atomic_write(path, *text); !written) return std::unexpected(written.error().message());
  return {};
}

Response reload_report(unsigned status, std::string_view what, const BridgeStartReport& report,
                       const std::optional<std::string>& write_error) {
  Json error;  // null: every configured platform started
  std::string text;
  for (const auto& f : report.failures) text += (text.empty() ? "" : "; ") + f.channel + ": " + f.error;
  if (write_error) text += (text.empty() ? "" : "; ") + std::string("config.toml: ") + *write_error;
  if (!text.empty()) error = text;
  return json_reply(status, Json{{"channels_reloaded", true},
                                 {"channels_started", report.started},
                                 {"reload_error", std::move(error)},
                                 {"status", what}});
}

// ---- pairing

std::string pairing_time(const base::Timestamp& t) { return t.to_rfc3339(); }

std::optional<Response> pairing_refused(const kernel::DuskwellKernel& k, const Request& req, std::string_view path) {
  if (k.config().pairing.enabled) return std::nullopt;
  return api_json_error(404, req.request_id_or(), path, "Pairing not enabled", "Enable pairing in config and restart.");
}

std::string string_member(const Json& body, const char* key, std::string fallback) {
  if (body.is_object())
    if (auto it = body.find(key); it != body.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// ---- WhatsApp Web gateway

struct GatewayReply {
  std::optional<Json> json;
  std::string error;
};

// The gateway's URL with a scheme and a port (3009 when none is given or it is not a number).
std::string gateway_url(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string scheme = "http://";
  if (base.starts_with("http://")) {
    base.erase(0, 7);
  } else if (base.starts_with("https://")) {
    scheme = "https://";
    base.erase(0, 8);
  }
  const auto slash = base.find('/');
  std::string host_port = base.substr(0, slash);
  const std::string rest = slash == std::string::npos ? std::string() : base.substr(slash);
  std::string host = host_port;
  std::uint16_t port = kernel::whatsapp_gateway::kGatewayPort;
  if (auto colon = host_port.rfind(':'); colon != std::string::npos && host_port.find(']') == std::string::npos) {
    host = host_port.substr(0, colon);
    if (auto n = parse_unsigned(host_port.substr(colon + 1)); n && *n <= 65535) port = static_cast<std::uint16_t>(*n);
  } else if (auto close = host_port.rfind("]:"); close != std::string::npos) {
    host = host_port.substr(0, close + 1);
    if (auto n = parse_unsigned(host_port.substr(close + 2)); n && *n <= 65535) port = static_cast<std::uint16_t>(*n);
  }
  return fmt::format("{}{}:{}{}{}", scheme, host, port, rest, path);
}

asio::awaitable<GatewayReply> gateway_exchange(std::string url, bool post) {
  base::HttpRequest request;
  request.method = post ? "POST" : "GET";
  request.url = std::move(url);
  // The gateway waits up to 15 s for a QR code before it answers a login start.
  request.timeout = post ? std::chrono::seconds(30) : std::chrono::seconds(10);
  request.max_body_bytes = 1 << 20;
  if (post) {
    request.header("Content-Type", "application/json");
    request.body = "{}";
  }
  if (auto token = types::process_env(std::string(kernel::whatsapp_gateway::kGatewayTokenEnv));
      token && !token->empty())
    request.header("Authorization", "Bearer " + *token, true);
  base::HttpClient client;
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    const bool connect = sent.error().kind == base::HttpErrorKind::Connect;
    co_return GatewayReply{std::nullopt,
                           fmt::format("{} failed: {}", connect ? "Connect" : "Read", sent.error().message)};
  }
  std::string_view body = sent->body;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  try {
    co_return GatewayReply{Json::parse(body), {}};
  } catch (const Json::exception& e) {
    co_return GatewayReply{std::nullopt, fmt::format("Parse failed: {}", e.what())};
  }
}

std::optional<std::string> gateway_base() {
  auto base = types::process_env(std::string(kernel::whatsapp_gateway::kGatewayUrlEnv));
  if (!base || base->empty()) return std::nullopt;
  return base;
}

template <class T>
T member_or(const Json& j, const char* key, T fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else {
    return it->is_string() ? it->get<std::string>() : fallback;
  }
}

}  // namespace

// ---- bindings

RouteTask list_bindings(AppStatePtr state, Request& req) {
  auto k = state->kernel->duskwell();
  if (!k) co_return no_kernel(req, "/api/bindings");
  std::string out = "{\"bindings\":[";
  bool first = true;
  for (const auto& b : k->bindings()) {
    if (!first) out += ',';
    out += base::to_json(b);
    first = false;
  }
  co_return Response::json(200, out + "]}");
}

RouteTask add_binding(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<types::AgentBinding>(req);
  if (!body) co_return std::move(body.error());
  auto k = state->kernel->duskwell();
  if (!k) co_return no_kernel(req, "/api/bindings");
  const bool known =
      k->registry().find_by_name(body->agent).has_value() || types::AgentId::from_str(body->agent).has_value();
  if (!known) api_log()->warn("Binding references unknown agent agent={}", body->agent);
  BridgeStartReport report;
  std::optional<std::string> write_error;
  {
    auto permit = co_await state->channel_bridge->lock.acquire();
    k->add_binding(std::move(*body));
    if (auto saved = persist_bindings(k->config().home_dir / "config.toml", k->bindings()); !saved)
      write_error = saved.error();
    report = co_await reload_channels_from_disk_locked(state);
  }
  co_return reload_report(201, "created", report, write_error);
}

RouteTask remove_binding(AppStatePtr state, Request& req) {
  auto index = parse_unsigned(path_param(req, "index"));
  if (!index) co_return Response::text(400, "Invalid URL: Cannot parse `index` as an unsigned integer");
  auto k = state->kernel->duskwell();
  if (!k) co_return no_kernel(req, "/api/bindings/:index");
  BridgeStartReport report;
  std::optional<std::string> write_error;
  {
    auto permit = co_await state->channel_bridge->lock.acquire();
    if (!k->remove_binding(static_cast<std::size_t>(*index)))
      co_return api_json_error(404, req.request_id_or(), "/api/bindings/:index", "Binding not found",
                               fmt::format("No binding at index {}.", *index),
                               "Use GET /api/bindings to list bindings.");
    if (auto saved = persist_bindings(k->config().home_dir / "config.toml", k->bindings()); !saved)
      write_error = saved.error();
    report = co_await reload_channels_from_disk_locked(state);
  }
  co_return reload_report(200, "removed", report, write_error);
}

// ---- pairing

RouteTask pairing_request(AppStatePtr state, Request& req) {
  constexpr std::string_view kPath = "/api/pairing/request";
  auto k = state->kernel->duskwell();
  if (!k) co_return no_kernel(req, kPath);
  if (auto refused = pairing_refused(*k, req, kPath)) co_return std::move(*refused);
  auto made = k->pairing().create_pairing_request();
  if (!made) co_return api_json_error(400, req.request_id_or(), kPath, "Pairing request failed", made.error());
  co_return json_reply(200, Json{{"expires_at", pairing_time(made->expires_at)},
                                 {"qr_uri", "duskwell://pair?token=" + made->token},
                                 {"token", made->token}});
}

RouteTask pairing_complete(AppStatePtr state, Request& req) {
  constexpr std::string_view kPath = "/api/pairing/complete";
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  auto k = state->kernel->duskwell();
  if (!k) co_return no_kernel(req, kPath);
  if (auto refused = pairing_refused(*k, req, kPath)) co_return std::move(*refused);
  kernel::PairedDevice device;
  device.device_id = base::Uuid::v4().to_string();
  device.display_name = string_member(*body, "display_name", "unknown");
  device.platform = string_member(*body, "platform", "unknown");
  device.paired_at = base::Timestamp::now();
  device.last_seen = device.paired_at;
  if (body->is_object())
    if (auto it = body->find("push_token"); it != body->end() && it->is_string())
      device.push_token = it->get<std::string>();
  auto done = k->pairing().complete_pairing(string_member(*body, "token", ""), std::move(device));
  if (!done) co_return api_json_error(400, req.request_id_or(), kPath, "Pairing failed", done.error());
  co_return json_reply(200, Json{{"device_id", done->device_id},
                                 {"display_name", done->display_name},
                                 {"paired_at", pairing_time(done->paired_at)},
                                 {"platform", done->platform}});
}

RouteTask pairing_devices(AppStatePtr state, Request& req) {
  constexpr std::string_view kPath = "/api/pairing/devices";
  auto k = state->kernel->duskwell();
  if (!k) co_return no_kernel(req, kPath);
  if (auto refused = pairing_refused(*k, req, kPath)) co_return std::move(*refused);
  Json devices = Json::array();
  for (const auto& d : k->pairing().list_devices())
    devices.push_back(Json{{"device_id", d.device_id},
                           {"display_name", d.display_name},
                           {"last_seen", pairing_time(d.last_seen)},
                           {"paired_at", pairing_time(d.paired_at)},
                           {"platform", d.platform}});
  co_return json_reply(200, Json{{"devices", std::move(devices)}});
}

RouteTask pairing_remove_device(AppStatePtr state, Request& req) {
  constexpr std::string_view kPath = "/api/pairing/devices/:id";
  auto k = state->kernel->duskwell();
  if (!k) co_return no_kernel(req, kPath);
  if (auto refused = pairing_refused(*k, req, kPath)) co_return std::move(*refused);
  if (auto removed = k->pairing().remove_device(path_param(req, "id")); !removed)
    co_return api_json_error(404, req.request_id_or(), kPath, "Device not found", removed.error());
  co_return json_reply(200, Json{{"ok", true}});
}

RouteTask pairing_notify(AppStatePtr state, Request& req) {
  constexpr std::string_view kPath = "/api/pairing/notify";
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  auto k = state->kernel->duskwell();
  if (!k) co_return no_kernel(req, kPath);
  if (auto refused = pairing_refused(*k, req, kPath)) co_return std::move(*refused);
  const std::string title = string_member(*body, "title", "Kestovan");
  const std::string message = string_member(*body, "message", "");
  if (message.empty())
    co_return api_json_error(400, req.request_id_or(), kPath, "Invalid body",
                             "Field `message` is required and must be non-empty.");
  auto outcomes = co_await k->pairing().notify_devices(title, message);
  for (const auto& o : outcomes)
    if (o.error) api_log()->warn("Push notification failed provider={} error={}", o.target, *o.error);
  co_return json_reply(200, Json{{"notified", k->pairing().list_devices().size()}, {"ok", true}});
}

// ---- WhatsApp Web QR login

RouteTask whatsapp_qr_start(AppStatePtr, Request&) {
  auto base = gateway_base();
  if (!base)
    co_return json_reply(
        200, Json{{"available", false},
                  {"help",
                   "The WhatsApp Web gateway auto-starts with the daemon when configured. Ensure Node.js >= 18 is "
                   "installed and WhatsApp is configured in config.toml. Set WHATSAPP_WEB_GATEWAY_URL to use an "
                   "external gateway."},
                  {"message", "WhatsApp Web gateway not running. Start the gateway or use Business API mode."}});
  auto reply = co_await gateway_exchange(gateway_url(*base, "/login/start"), true);
  if (!reply.json)
    co_return json_reply(200, Json{{"available", false},
                                   {"help", "Make sure the gateway is running at the configured URL"},
                                   {"message", "Could not reach WhatsApp Web gateway: " + reply.error}});
  const Json& j = *reply.json;
  co_return json_reply(
      200, Json{{"available", true},
                {"connected", member_or(j, "connected", false)},
                {"message", member_or<std::string>(j, "message", "Scan this QR code with WhatsApp → Linked Devices")},
                {"qr_data_url", member_or<std::string>(j, "qr_data_url", "")},
                {"session_id", member_or<std::string>(j, "session_id", "")}});
}

RouteTask whatsapp_qr_status(AppStatePtr, Request& req) {
  auto base = gateway_base();
  if (!base) co_return json_reply(200, Json{{"connected", false}, {"message", "Gateway not available"}});
  std::string session = query_value(req, "session_id").value_or("");
  std::string encoded;
  for (unsigned char c : session) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      encoded += static_cast<char>(c);
    else
      encoded += fmt::format("%{:02X}", c);
  }
  auto reply = co_await gateway_exchange(gateway_url(*base, "/login/status?session_id=" + encoded), false);
  if (!reply.json) co_return json_reply(200, Json{{"connected", false}, {"message", "Gateway unreachable"}});
  const Json& j = *reply.json;
  co_return json_reply(200, Json{{"connected", member_or(j, "connected", false)},
                                 {"expired", member_or(j, "expired", false)},
                                 {"message", member_or<std::string>(j, "message", "Waiting for scan...")}});
}

}  // namespace kestovan::api::routes
