// The channel routes: list, configure, remove, test and reload chat platforms.

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <charconv>
#include <map>

#include "kestovan/api/channel_bridge/channel_bridge.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/adapters/endpoint.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "routes/channel_registry.hpp"
#include "routes/channel_routes.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kConfigurePath = "/api/channels/:name/configure";
constexpr std::string_view kTestMessage = "Kestovan test message — your channel is connected!";

fs::path data_home(const AppState& state) { return state.kernel->config()->home_dir; }

bool env_missing(std::string_view name) {
  auto value = types::process_env(std::string(name));
  return !value || value->empty();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "12", "+12", "-12" within 64 bits; anything else stays text.
std::optional<std::int64_t> toml_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return value;
}

base::Value list_value(std::string_view text) {
  base::Value out = base::Value::array();
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) out.push(base::Value::from_string(piece));
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
      flush();
    else
      piece += c;
  }
  flush();
  return out;
}

using FormMap = std::vector<std::pair<std::string, std::pair<std::string, FieldType>>>;

std::expected<void, std::string> write_config(const fs::path& path, const base::Value& doc) {
  auto text = base::emit_toml(doc);
  if (!text) return std::unexpected(text.error());
  if (auto written = kernel::atomic_write(path, *text); !written) return std::unexpected(written.error().message());
  return {};
}

std::expected<void, std::string> upsert_channel_config(const fs::path& path, const ChannelMeta& meta,
                                                       const FormMap& form) {
  const std::string_view name = meta.name;
  auto doc = kernel::parse_config_toml_file(path);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->is_map()) return std::unexpected(std::string("Config is not a TOML table"));
  base::Value* channels = doc->find("channels");
  if (!channels) {
    doc->set("channels", base::Value::map());
    channels = doc->find("channels");
  } else if (!channels->is_map()) {
    return std::unexpected(std::string("channels is not a table"));
  }
  base::Value table = base::Value::map();
  // Keys no form field covers (overrides, api_url ...) stay as the operator wrote them; the
  // form's own keys are rebuilt from what it sent.
  if (const base::Value* old = channels->find(name); old && old->is_map())
    for (const auto& [key, value] : old->entries) {
      const bool covered = std::any_of(meta.fields.begin(), meta.fields.end(),
                                       [&](const ChannelField& f) { return key.is_string() && key.text == f.key; });
      if (!covered && key.is_string()) table.set(key.text, value);
    }
  for (const auto& [key, entry] : form) {
    const auto& [text, type] = entry;
    if (type == FieldType::Number) {
      auto n = toml_integer(text);
      table.set(key, n ? base::Value::from_int(*n) : base::Value::from_string(text));
    } else if (type == FieldType::List) {
      table.set(key, list_value(text));
    } else {
      table.set(key, base::Value::from_string(text));
    }
  }
  channels->set(std::string(name), std::move(table));
  return write_config(path, *doc);
}

std::expected<void, std::string> remove_channel_config(const fs::path& path, std::string_view name) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto doc = kernel::parse_config_toml_file(path);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (base::Value* channels = doc->is_map() ? doc->find("channels") : nullptr; channels && channels->is_map())
    std::erase_if(channels->entries, [&](const auto& e) { return e.first.is_string() && e.first.text == name; });
  return write_config(path, *doc);
}

Json started_json(const BridgeStartReport& report) { return Json(report.started); }

// The reason a platform did not start: its own failure, else the general advice.
std::string activation_note(std::string_view name, const BridgeStartReport& report) {
  for (const auto& f : report.failures)
    if (ascii_iequal(f.channel, name)) return fmt::format("Channel configured but could not activate: {}", f.error);
  return "Channel configured but could not activate: check credentials and restart if the issue persists";
}

bool started_as(std::string_view name, const BridgeStartReport& report) {
  for (const auto& s : report.started)
    if (ascii_iequal(s, name) || (name == "feishu" && s == "lark")) return true;
  return false;
}

// A client error's text without the request URL: the URL may carry a bot token.
std::string without_url(std::string message, std::string_view url) {
  if (url.empty()) return message;
  for (auto at = message.find(url); at != std::string::npos; at = message.find(url))
    message.replace(at, url.size(), "<url>");
  return message;
}

struct TelegramCredentials {
  std::string token;
  std::string api_base;
};

std::expected<TelegramCredentials, std::string> telegram_credentials_from_disk(const fs::path& home) {
  publish_secrets_env(home / "secrets.env");
  auto loaded = kernel::load_config_reported(home / "config.toml");
  if (!loaded.config.channels.telegram)
    return std::unexpected(std::string("Telegram is not configured. Save your bot token first."));
  const auto& tg = *loaded.config.channels.telegram;
  std::string var(base::utf8::trim(tg.bot_token_env));
  if (var.empty()) var = "TELEGRAM_BOT_TOKEN";
  auto value = types::process_env(var);
  if (!value) return std::unexpected(fmt::format("{} is not set. Save your bot token first.", var));
  std::string token(base::utf8::trim(*value));
  if (token.empty()) return std::unexpected(fmt::format("{} is empty. Save your bot token first.", var));
  std::string base;
  if (tg.api_url && !base::utf8::trim(*tg.api_url).empty())
    base = std::string(base::utf8::trim(*tg.api_url));
  else
    base = channels::platform_endpoint("telegram", "https://api.telegram.org");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return TelegramCredentials{std::move(token), std::move(base)};
}

asio::awaitable<std::expected<void, std::string>> send_channel_test_message(const fs::path& home, std::string_view name,
                                                                            const std::string& target) {
  base::HttpRequest request;
  request.method = "POST";
  request.timeout = std::chrono::seconds(30);
  request.header("Content-Type", "application/json");
  std::string_view label;
  std::string secret_url;
  if (name == "slack") {
    auto token = types::process_env("SLACK_BOT_TOKEN");
    if (!token) co_return std::unexpected(std::string("SLACK_BOT_TOKEN not set"));
    request.url = channels::platform_endpoint("slack", "https://slack.com/api/chat.postMessage");
    request.header("Authorization", "Bearer " + *token, true);
    request.body = Json{{"channel", target}, {"text", kTestMessage}}.dump();
    label = "Slack";
  } else if (name == "discord") {
    auto token = types::process_env("DISCORD_BOT_TOKEN");
    if (!token) co_return std::unexpected(std::string("DISCORD_BOT_TOKEN not set"));
    const std::string segment = boost::urls::encode(target, boost::urls::unreserved_chars);
    request.url = channels::platform_endpoint("discord",
                                              fmt::format("https://discord.com/api/v10/channels/{}/messages", segment));
    request.header("Authorization", "Bot " + *token, true);
    request.body = Json{{"content", kTestMessage}}.dump();
    label = "Discord";
  } else if (name == "telegram") {
    auto creds = telegram_credentials_from_disk(home);
    if (!creds) co_return std::unexpected(creds.error());
    request.url = fmt::format("{}/bot{}/sendMessage", creds->api_base, creds->token);
    secret_url = request.url;
    request.body = Json{{"chat_id", target}, {"text", kTestMessage}}.dump();
    label = "Telegram";
  } else {
    co_return std::unexpected(fmt::format("Live test messaging not supported for {}. Credentials are valid.", name));
  }
  base::HttpClient client;
  auto sent = co_await client.send(std::move(request));
  if (!sent)
    co_return std::unexpected(fmt::format("HTTP request failed: {}", without_url(sent.error().message, secret_url)));
  if (!sent->is_success()) co_return std::unexpected(fmt::format("{} API error: {}", label, sent->body));
  if (name == "slack") {
    // Slack answers 200 with "ok": false for a refused post (bad channel, missing scope).
    Json reply = Json::parse(sent->body, nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) {
      std::string why = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                            ? reply["error"].get<std::string>()
                            : sent->body;
      co_return std::unexpected(fmt::format("Slack API error: {}", why));
    }
  }
  co_return std::expected<void, std::string>{};
}

Json status_reply(std::string_view status, std::string message) {
  return Json{{"message", std::move(message)}, {"status", status}};
}

}  // namespace

RouteTask list_channels(AppStatePtr state, Request&) {
  const types::ChannelsConfig channels = state->channels_config.get();
  Json rows = Json::array();
  std::size_t configured = 0;
  for (const auto& meta : channel_registry()) {
    const bool is_configured = is_channel_configured(channels, meta.name);
    if (is_configured) ++configured;
    bool has_token = true;
    const auto values = channel_config_values(channels, meta.name);
    Json fields = Json::array();
    for (const auto& field : meta.fields) {
      if (field.required && !field.env_var.empty() && env_missing(field.env_var)) has_token = false;
      fields.push_back(build_field_json(field, values));
    }
    Json steps = Json::array();
    for (auto step : meta.setup_steps) steps.push_back(step);
    rows.push_back(Json{{"name", meta.name},
                        {"display_name", meta.display_name},
                        {"icon", meta.icon},
                        {"description", meta.description},
                        {"category", meta.category},
                        {"difficulty", meta.difficulty},
                        {"setup_time", meta.setup_time},
                        {"quick_setup", meta.quick_setup},
                        {"setup_type", meta.setup_type},
                        {"configured", is_configured},
                        {"has_token", has_token},
                        {"fields", std::move(fields)},
                        {"setup_steps", std::move(steps)},
                        {"config_template", meta.config_template}});
  }
  co_return json_reply(
      200, Json{{"channels", std::move(rows)}, {"total", channel_registry().size()}, {"configured_count", configured}});
}

RouteTask configure_channel(AppStatePtr state, Request& req) {
  const std::string name = path_param(req, "name");
  const auto rid = req.request_id_or();
  const ChannelMeta* meta = find_channel(name);
  if (!meta)
    co_return api_json_error(404, rid, kConfigurePath, "Unknown channel",
                             fmt::format("No channel definition named '{}'.", name),
                             "Use GET /api/channels to list supported channels.");
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  if (!body->is_object() || !body->contains("fields") || !(*body)["fields"].is_object())
    co_return api_json_error(400, rid, kConfigurePath, "Missing fields", "JSON body must include a 'fields' object.",
                             "Map field keys to string values (tokens, webhooks, etc.).");
  const Json& given = (*body)["fields"];
  const fs::path home = data_home(*state);
  BridgeStartReport report;
  {
    // One edit of the files and its reload at a time: concurrent forms lose nothing.
    auto permit = co_await state->channel_bridge->lock.acquire();
    FormMap form;
    for (const auto& field : meta->fields) {
      auto it = given.find(std::string(field.key));
      if (it == given.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      const std::string& value = it->get_ref<const std::string&>();
      if (!field.env_var.empty()) {
        if (auto written = write_secret_env(home / "secrets.env", field.env_var, value); !written)
          co_return api_json_error(500, rid, kConfigurePath, "Failed to write secret", written.error(),
                                   "Check filesystem permissions on secrets.env and disk space.");
        types::publish_process_env(std::string(field.env_var), std::string(base::utf8::trim(value)));
        form.push_back({std::string(field.key), {std::string(field.env_var), FieldType::Text}});
      } else {
        form.push_back({std::string(field.key), {value, field.field_type}});
      }
    }
    if (auto written = upsert_channel_config(home / "config.toml", *meta, form); !written)
      co_return api_json_error(500, rid, kConfigurePath, "Failed to write config", written.error(),
                               "Check config.toml permissions and TOML syntax.");
    report = co_await reload_channels_from_disk_locked(state);
  }
  const bool activated = started_as(name, report);
  co_return json_reply(
      200, Json{{"activated", activated},
                {"channel", name},
                {"note", activated ? fmt::format("{} activated successfully.", name) : activation_note(name, report)},
                {"started_channels", started_json(report)},
                {"status", "configured"}});
}

RouteTask remove_channel(AppStatePtr state, Request& req) {
  const std::string name = path_param(req, "name");
  const auto rid = req.request_id_or();
  const ChannelMeta* meta = find_channel(name);
  if (!meta)
    co_return api_json_error(404, rid, kConfigurePath, "Unknown channel",
                             fmt::format("No channel definition named '{}'.", name),
                             "Use GET /api/channels to list supported channels.");
  const fs::path home = data_home(*state);
  BridgeStartReport report;
  {
    auto permit = co_await state->channel_bridge->lock.acquire();
    for (const auto& field : meta->fields) {
      if (field.env_var.empty()) continue;
      (void)remove_secret_env(home / "secrets.env", field.env_var);
      types::withdraw_process_env(std::string(field.env_var));
    }
    if (auto removed = remove_channel_config(home / "config.toml", name); !removed)
      co_return api_json_error(500, rid, kConfigurePath, "Failed to remove config", removed.error(),
                               "Check config.toml permissions.");
    report = co_await reload_channels_from_disk_locked(state);
  }
  co_return json_reply(200, Json{{"channel", name},
                                 {"note", fmt::format("{} deactivated.", name)},
                                 {"remaining_channels", started_json(report)},
                                 {"status", "removed"}});
}

RouteTask reload_channels(AppStatePtr state, Request&) {
  auto report = co_await reload_channels_from_disk(state);
  Json errors = Json::array();
  for (const auto& f : report.failures) errors.push_back(Json{{"channel", f.channel}, {"error", f.error}});
  co_return json_reply(200, Json{{"errors", std::move(errors)}, {"started", started_json(report)}, {"status", "ok"}});
}

RouteTask test_channel(AppStatePtr state, Request& req) {
  const std::string name = path_param(req, "name");
  const ChannelMeta* meta = find_channel(name);
  if (!meta) co_return json_reply(404, status_reply("error", "Unknown channel"));
  std::string raw;
  if (req.body) {
    auto read = co_await req.body->read_all(1 << 20);
    if (read) raw = std::move(*read);
  }
  std::vector<std::string> missing;
  for (const auto& field : meta->fields)
    if (field.required && !field.env_var.empty() && env_missing(field.env_var)) missing.emplace_back(field.env_var);
  if (!missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    co_return json_reply(200, status_reply("error", "Missing required env vars: " + joined));
  }
  std::optional<std::string> target;
  if (!raw.empty()) {
    Json body = Json::parse(raw, nullptr, false);
    if (body.is_object()) {
      auto it = body.find("channel_id");
      if (it == body.end()) it = body.find("chat_id");
      if (it != body.end() && it->is_string()) target = it->get<std::string>();
    }
  }
  const fs::path home = data_home(*state);
  if (target) {
    auto sent = co_await send_channel_test_message(home, name, *target);
    if (!sent)
      co_return json_reply(200,
                           status_reply("error", "Credentials valid but failed to send test message: " + sent.error()));
    co_return json_reply(200, status_reply("ok", fmt::format("Test message sent to {} channel {}.", name, *target)));
  }
  if (name == "telegram") {
    auto creds = telegram_credentials_from_disk(home);
    if (!creds) co_return json_reply(200, status_reply("error", creds.error()));
    base::HttpRequest request = base::HttpRequest::get(fmt::format("{}/bot{}/getMe", creds->api_base, creds->token));
    const std::string url = request.url;
    request.timeout = std::chrono::seconds(10);
    base::HttpClient client;
    auto got = co_await client.send(std::move(request));
    if (!got)
      co_return json_reply(200,
                           status_reply("error", fmt::format("Could not reach Telegram API: {}. Check your network "
                                                             "or firewall.",
                                                             without_url(got.error().message, url))));
    Json reply = Json::parse(got->body, nullptr, false);
    if (reply.is_object() && reply.value("ok", Json()) == Json(true)) {
      std::string user = "unknown";
      if (auto r = reply.find("result"); r != reply.end() && r->is_object())
        if (auto u = r->find("username"); u != r->end() && u->is_string()) user = u->get<std::string>();
      co_return json_reply(
          200, status_reply("ok", fmt::format("Bot token valid — connected as @{}. Enter your chat_id above to send a "
                                              "test message.",
                                              user)));
    }
    std::string why = "unknown error";
    if (reply.is_object())
      if (auto d = reply.find("description"); d != reply.end() && d->is_string()) why = d->get<std::string>();
    co_return json_reply(200,
                         status_reply("error", fmt::format("Telegram rejected the bot token: {}. Get a valid token "
                                                           "from @BotFather.",
                                                           why)));
  }
  co_return json_reply(200, status_reply("ok", fmt::format("All required credentials for {} are set. Provide "
                                                           "channel_id or chat_id to send a test message.",
                                                           name)));
}

}  // namespace kestovan::api::routes
