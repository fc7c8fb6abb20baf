#include "kestovan/desktop/commands.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "desktop_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/desktop/notify.hpp"
#include "kestovan/desktop/shell.hpp"
#include "kestovan/desktop/support.hpp"
#include "kestovan/desktop/ui_prefs.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/kernel_services.hpp"

namespace kestovan::desktop {

namespace fs = std::filesystem;
// Answers keep the key order they are built in (UpdateInfo's is fixed).
using ojson = nlohmann::ordered_json;
using Result = std::expected<ojson, std::string>;

namespace {

enum class P : std::uint8_t { Str, UInt, Bool, App, Kernel, Port };

struct Param {
  P kind;
  std::string_view key;
  bool required = false;
};

using Body = Result (*)(Shell&, const ojson& args);

struct Command {
  std::string_view name;
  std::vector<Param> params;
  CommandRuns runs;
  std::string_view permission;  // empty: none
  Body body;
};

constexpr std::string_view kPlix = "allow-plix-bootstrap";
constexpr std::string_view kUi = "allow-dashboard-ui-prefs";
constexpr std::string_view kUpdateAuditAgent = "00000000-0000-0000-0000-000000000001";

fs::path config_dir_or_empty(Shell& shell) {
  auto dir = shell.platform().config_dir();
  return dir ? *dir : fs::path{};
}

Result null_or(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return ojson(nullptr);
}

std::optional<std::string> opt_str(const ojson& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) return std::nullopt;
  return args[key].get<std::string>();
}

void audit(Shell& shell, kernel::AuditAction action, std::string_view detail, std::string_view outcome) {
  const KernelState* ks = shell.kernel_state();
  if (!ks || !ks->kernel) return;
  if (auto& trail = ks->kernel->services().audit) (void)trail->record(kUpdateAuditAgent, action, detail, outcome);
}

Result open_dir(Shell& shell, const fs::path& dir, std::string_view create_error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("{}: {}", create_error, ec.message()));
  if (auto r = shell.platform().open_folder(dir); !r)
    return std::unexpected(fmt::format("Failed to open directory: {}", r.error()));
  return ojson(nullptr);
}

std::string feed_url(const Shell& shell, bool beta) {
  return fmt::format("{}/downloads/kestovan/{}.json", shell.settings().download_host, beta ? "beta" : "latest");
}

ojson no_update_from_website(const std::string& feed) {
  return ojson{{"available", false},      {"version", nullptr},   {"body", nullptr}, {"source", "website"},
               {"download_url", nullptr}, {"installable", false}, {"feed_url", feed}};
}

}  // namespace

// UpdateInfo in its fixed key order, whatever order a service built it in.
ojson update_info(const nlohmann::json& in) {
  ojson out;
  for (const char* k : {"available", "version", "body", "source", "download_url", "installable", "feed_url"})
    out[k] = in.contains(k) ? ojson(in[k]) : ojson(nullptr);
  return out;
}

std::expected<nlohmann::json, std::string> check_update_feeds(Shell& shell) {
  const fs::path dir = config_dir_or_empty(shell);
  const std::string feed = feed_url(shell, ui_prefs::load_full_prefs(dir).release_channel == "beta");
  auto& s = shell.services();
  std::expected<nlohmann::json, std::string> result;
  auto offered = s.check_feed(feed);
  if (offered && offered->value("available", false)) {
    result = *offered;
  } else if (offered) {
    auto gh = s.github_fallback_check(feed);
    if (gh && gh->value("available", false))
      result = *gh;
    else {
      if (!gh)
        desktop_log()->warn("GitHub secondary update check failed (website reported up to date): {}", gh.error());
      result = nlohmann::json(no_update_from_website(feed));
    }
  } else {
    auto gh = s.github_fallback_check(feed);
    if (gh)
      result = *gh;
    else
      result = std::unexpected(offered.error());
  }
  return result;
}

namespace {

Result check_for_updates(Shell& shell, const ojson&) {
  audit(shell, kernel::AuditAction::UpdateCheck, "desktop_check_for_updates", "started");
  const fs::path dir = config_dir_or_empty(shell);
  auto checked = check_update_feeds(shell);
  Result result = checked ? Result(update_info(*checked)) : Result(std::unexpected(checked.error()));
  ui_prefs::record_updater_check(dir, result ? std::nullopt : std::optional<std::string>(result.error()));
  std::string outcome;
  if (!result)
    outcome = cut_utf8(result.error(), 400);
  else if (result->value("available", false))
    outcome = fmt::format("available v{} (source={}, installable={})",
                          (*result)["version"].is_string() ? (*result)["version"].get<std::string>() : "unknown",
                          result->value("source", ""), result->value("installable", false));
  else
    outcome = "up_to_date";
  audit(shell, kernel::AuditAction::UpdateCheck, "desktop_check_for_updates", outcome);
  return result;
}

Result install_update(Shell& shell, const ojson&) {
  audit(shell, kernel::AuditAction::UpdateInstall, "desktop_install_update", "started");
  auto r = shell.services().download_and_install_update();
  if (!r) {
    audit(shell, kernel::AuditAction::UpdateInstall, "desktop_install_update", cut_utf8(r.error(), 400));
    return std::unexpected(r.error());
  }
  return ojson(nullptr);
}

Result get_status(Shell& shell, const ojson&) {
  const KernelState& ks = *shell.kernel_state();
  const auto now = std::chrono::steady_clock::now();
  const auto up =
      now > ks.started_at ? std::chrono::duration_cast<std::chrono::seconds>(now - ks.started_at).count() : 0;
  return ojson{
      {"agents", ks.agent_count()}, {"port", shell.port_state()->port}, {"status", "running"}, {"uptime_secs", up}};
}

Result get_autostart(Shell& shell, const ojson&) {
  auto r = shell.platform().autostart_enabled();
  if (!r) return std::unexpected(r.error());
  return ojson(*r);
}

Result set_autostart(Shell& shell, const ojson& args) {
  if (auto r = shell.platform().set_autostart(args["enabled"].get<bool>()); !r) return std::unexpected(r.error());
  return get_autostart(shell, args);
}

Result get_updater_prefs(Shell& shell, const ojson&) {
  const auto p = ui_prefs::load_full_prefs(config_dir_or_empty(shell));
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  return ojson{{"release_channel", p.release_channel},
               {"stable_feed_url", feed_url(shell, false)},
               {"beta_feed_url", feed_url(shell, true)},
               {"active_feed_url", feed_url(shell, p.release_channel == "beta")},
               {"updater_last_check_at", opt(p.updater_last_check_at)},
               {"updater_last_error", opt(p.updater_last_error)},
               {"daemon_update_last_check_at", opt(p.daemon_update_last_check_at)},
               {"daemon_update_last_error", opt(p.daemon_update_last_error)}};
}

Result set_release_channel(Shell& shell, const ojson& args) {
  auto dir = shell.platform().config_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string channel = args["channel"].get<std::string>() == "beta" ? "beta" : "stable";
  return null_or(ui_prefs::update_prefs(*dir, [&](ui_prefs::DesktopUiPrefs& p) { p.release_channel = channel; }));
}

Result report_daemon_update_check(Shell& shell, const ojson& args) {
  if (auto dir = shell.platform().config_dir()) ui_prefs::record_daemon_update_check(*dir, opt_str(args, "error"));
  return ojson(nullptr);
}

Result set_theme_mode(Shell& shell, const ojson& args) {
  auto dir = shell.platform().config_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string mode = ui_prefs::normalize_mode(args["mode"].get<std::string>());
  if (auto r = ui_prefs::update_prefs(*dir, [&](ui_prefs::DesktopUiPrefs& p) { p.theme_mode = mode; }); !r)
    return std::unexpected(r.error());
  if (!shell.platform().has_window("main")) return ojson(nullptr);
  return null_or(shell.platform().set_window_theme("main", ui_prefs::window_theme_for_mode(mode)));
}

Result get_bookmarks(Shell& shell, const ojson&) {
  auto dir = shell.platform().config_dir();
  if (!dir) return std::unexpected(dir.error());
  auto r = ui_prefs::get_bookmarks(*dir);
  if (!r) return std::unexpected(r.error());
  return *r ? ojson(**r) : ojson(nullptr);
}

Result set_bookmarks(Shell& shell, const ojson& args) {
  auto dir = shell.platform().config_dir();
  if (!dir) return std::unexpected(dir.error());
  return null_or(ui_prefs::set_bookmarks(*dir, args["json"].get_ref<const std::string&>()));
}

Result get_analytics_prefs(Shell& shell, const ojson&) {
  auto dir = shell.platform().config_dir();
  const auto p = dir ? ui_prefs::load_telemetry_prefs(*dir) : std::nullopt;
  return ojson{{"opt_out", p ? p->opt_out : false}};
}

Result set_analytics_prefs(Shell& shell, const ojson& args) {
  auto dir = shell.platform().config_dir();
  if (!dir) return std::unexpected(dir.error());
  return null_or(
      ui_prefs::set_telemetry_prefs(*dir, args["optOut"].get<bool>(), args["fromWizardContinue"].get<bool>()));
}

Result open_external_url(Shell& shell, const ojson& args) {
  const std::string& url = args["url"].get_ref<const std::string&>();
  if (url.size() < 7 || url.size() > 2048 || !external_url_allowed(shell.settings(), url))
    return std::unexpected(std::string("Invalid URL"));
  return null_or(shell.platform().open_url(url));
}

Result open_plix_library_dir(Shell& shell, const ojson&) {
  const fs::path dir = shell.home() / "plix-library";
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return std::unexpected(
        std::string("PLIX library folder not found yet. Run PLIX bootstrap with network access once."));
  if (auto r = shell.platform().open_folder(dir); !r)
    return std::unexpected(fmt::format("Failed to open directory: {}", r.error()));
  return ojson(nullptr);
}

Result plix_try(Shell& shell, const ojson& args) {
  PlixTryOptions o;
  o.relative_path = args["relativePath"].get<std::string>();
  o.mode = opt_str(args, "mode");
  if (args.contains("timeoutSecs") && !args["timeoutSecs"].is_null())
    o.timeout_secs = args["timeoutSecs"].get<std::uint64_t>();
  if (args.contains("strict") && !args["strict"].is_null()) o.strict = args["strict"].get<bool>();
  return plix_try_library_file(shell, o);
}

Result generate_support_bundle(Shell& shell, const ojson&) { return post_support_bundle(shell.port_state()->port); }

Result as_text(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return ojson(*r);
}

const std::vector<Command>& table() {
  using enum P;
  static const std::vector<Command> commands = {
      {"get_port",
       {{Port, "port"}},
       CommandRuns::Ui,
       "",
       [](Shell& s, const ojson&) -> Result { return ojson(s.port_state()->port); }},
      {"get_status", {{Port, "port"}, {Kernel, "kernelState"}}, CommandRuns::Ui, "", get_status},
      {"get_agent_count",
       {{Kernel, "kernelState"}},
       CommandRuns::Ui,
       "",
       [](Shell& s, const ojson&) -> Result { return ojson(s.kernel_state()->agent_count()); }},
      {"get_autostart", {{App, "app"}}, CommandRuns::Ui, "", get_autostart},
      {"set_autostart", {{App, "app"}, {Bool, "enabled", true}}, CommandRuns::Ui, "", set_autostart},
      {"open_logs_dir",
       {},
       CommandRuns::Ui,
       "",
       [](Shell& s, const ojson&) -> Result { return open_dir(s, s.home() / "logs", "Failed to create logs dir"); }},
      {"open_config_dir",
       {},
       CommandRuns::Ui,
       "",
       [](Shell& s, const ojson&) -> Result { return open_dir(s, s.home(), "Failed to create config dir"); }},
      {"import_agent_toml",
       {{App, "app"}, {Kernel, "kernelState"}},
       CommandRuns::Worker,
       "",
       [](Shell& s, const ojson&) -> Result { return as_text(import_agent_toml(s)); }},
      {"import_skill_file",
       {{App, "app"}, {Kernel, "kernelState"}},
       CommandRuns::Worker,
       "",
       [](Shell& s, const ojson&) -> Result { return as_text(import_skill_file(s)); }},
      {"open_notification_settings",
       {{App, "app"}},
       CommandRuns::Ui,
       "",
       [](Shell& s, const ojson&) -> Result { return null_or(s.platform().open_notification_settings()); }},
      {"check_for_updates", {{App, "app"}, {Kernel, "kernelState"}}, CommandRuns::Task, kUi, check_for_updates},
      {"install_update", {{App, "app"}, {Kernel, "kernelState"}}, CommandRuns::Task, kUi, install_update},
      {"get_desktop_updater_prefs", {{App, "app"}}, CommandRuns::Ui, kUi, get_updater_prefs},
      {"set_release_channel", {{App, "app"}, {Str, "channel", true}}, CommandRuns::Ui, kUi, set_release_channel},
      {"report_daemon_update_check", {{App, "app"}, {Str, "error"}}, CommandRuns::Ui, kUi, report_daemon_update_check},
      {"generate_support_bundle", {{Port, "port"}}, CommandRuns::Task, kUi, generate_support_bundle},
      {"copy_diagnostics_to_downloads",
       {{Str, "bundlePath", true}},
       CommandRuns::Ui,
       kUi,
       [](Shell& s, const ojson& a) -> Result {
         return copy_diagnostics_to_downloads(s.home(), s.platform().downloads_dir(),
                                              a["bundlePath"].get<std::string>());
       }},
      {"copy_home_file_to_downloads",
       {{Str, "relativePath", true}},
       CommandRuns::Ui,
       kUi,
       [](Shell& s, const ojson& a) -> Result {
         return copy_home_file_to_downloads(s.home(), s.platform().downloads_dir(),
                                            a["relativePath"].get<std::string>());
       }},
      {"compose_support_email",
       {{Str, "bundlePath"}},
       CommandRuns::Worker,
       kUi,
       [](Shell& s, const ojson& a) -> Result { return compose_support_email(s, opt_str(a, "bundlePath")); }},
      {"plix_status",
       {{App, "app"}},
       CommandRuns::Ui,
       kPlix,
       [](Shell& s, const ojson&) -> Result { return s.services().plix_status(); }},
      {"ensure_plix_installed",
       {{App, "app"}},
       CommandRuns::Worker,
       kPlix,
       [](Shell& s, const ojson&) -> Result { return s.services().ensure_plix_installed(); }},
      {"ensure_kestovan_plix_host",
       {{App, "app"}},
       CommandRuns::Worker,
       kPlix,
       [](Shell& s, const ojson&) -> Result { return s.services().ensure_kestovan_plix_host(); }},
      {"plix_check_versions",
       {{App, "app"}},
       CommandRuns::Worker,
       kPlix,
       [](Shell& s, const ojson&) -> Result { return s.services().plix_version_info(); }},
      {"upgrade_plix_pip",
       {{App, "app"}},
       CommandRuns::Worker,
       kPlix,
       [](Shell& s, const ojson&) -> Result { return s.services().upgrade_plix_pip(); }},
      {"plix_try_library_file",
       {{App, "app"}, {Str, "relativePath", true}, {Str, "mode"}, {UInt, "timeoutSecs"}, {Bool, "strict"}},
       CommandRuns::Worker,
       kPlix,
       plix_try},
      {"open_plix_library_dir", {}, CommandRuns::Ui, kUi, open_plix_library_dir},
      {"set_dashboard_theme_mode", {{App, "app"}, {Str, "mode", true}}, CommandRuns::Ui, kUi, set_theme_mode},
      {"get_dashboard_bookmarks", {{App, "app"}}, CommandRuns::Ui, kUi, get_bookmarks},
      {"set_dashboard_bookmarks", {{App, "app"}, {Str, "json", true}}, CommandRuns::Ui, kUi, set_bookmarks},
      {"open_external_url", {{Str, "url", true}}, CommandRuns::Ui, kUi, open_external_url},
      {"get_desktop_product_analytics_prefs", {{App, "app"}}, CommandRuns::Ui, kUi, get_analytics_prefs},
      {"set_desktop_product_analytics_prefs",
       {{App, "app"}, {Bool, "optOut", true}, {Bool, "fromWizardContinue", true}},
       CommandRuns::Ui,
       kUi,
       set_analytics_prefs},
  };
  return commands;
}

const Command* find(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

std::string type_name(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
      return "null";
    case ojson::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case ojson::value_t::string:
      return fmt::format("string {}", v.dump());
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case ojson::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case ojson::value_t::array:
      return "sequence";
    case ojson::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The reason a page argument cannot be read, or none.
std::optional<std::string> check_arg(const Command& c, const Param& p, const ojson& args) {
  const std::string key(p.key);
  const bool present = args.is_object() && args.contains(key) && !args[key].is_null();
  if (!present) {
    if (!p.required) return std::nullopt;
    if (args.is_object() && args.contains(key))  // an explicit null for a required key
      return fmt::format("invalid type: null, expected {}", p.kind == P::Bool ? "a boolean" : "a string");
    return fmt::format("command {} missing required key {}", c.name, p.key);
  }
  const ojson& v = args[key];
  switch (p.kind) {
    case P::Str:
      if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", type_name(v));
      break;
    case P::Bool:
      if (!v.is_boolean()) return fmt::format("invalid type: {}, expected a boolean", type_name(v));
      break;
    case P::UInt:
      if (v.is_number_integer() && !v.is_number_unsigned())
        return fmt::format("invalid value: integer `{}`, expected u64", v.dump());
      if (!v.is_number_unsigned()) return fmt::format("invalid type: {}, expected u64", type_name(v));
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> command_permission(std::string_view command) {
  const Command* c = find(command);
  if (!c || c->permission.empty()) return std::nullopt;
  return c->permission;
}

std::vector<std::string> command_names() {
  std::vector<std::string> out;
  for (const auto& c : table()) out.emplace_back(c.name);
  return out;
}

bool command_granted(std::string_view window_label, std::string_view page_url, std::uint16_t api_port,
                     std::string_view command) {
  if (window_label != "main" || !command_permission(command)) return false;
  // The API's own origin only: scheme, host and port exactly, then the path or nothing.
  const std::string origin = fmt::format("http://127.0.0.1:{}", api_port);
  if (!page_url.starts_with(origin)) return false;
  const std::string_view rest = page_url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void dispatch_command(Shell& shell, BridgeCall call) {
  auto reply = [&call](Result r) {
    if (r)
      call.reply(r->dump());
    else
      call.reply(std::unexpected(r.error()));
  };
  const PortState* port = shell.port_state();
  if (!command_granted(call.window_label, call.page_url, port ? port->port : 0, call.command))
    return reply(std::unexpected(fmt::format("Command {} not allowed by ACL", call.command)));
  const Command* c = find(call.command);
  if (!c) return reply(std::unexpected(fmt::format("Command {} not found", call.command)));

  ojson args;
  bool bytes_payload = false;
  try {
    args = ojson::parse(call.args_json.empty() ? std::string("{}") : call.args_json);
    if (!args.is_object()) bytes_payload = true;
  } catch (const ojson::exception&) {
    bytes_payload = true;
  }
  for (const Param& p : c->params) {
    std::optional<std::string> reason;
    if (p.kind == P::Kernel && !shell.kernel_state()) {
      return reply(std::unexpected(fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
          p.key, c->name)));
    }
    if (p.kind == P::Port && !shell.port_state()) {
      return reply(std::unexpected(fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
          p.key, c->name)));
    }
    if (p.kind != P::Str && p.kind != P::UInt && p.kind != P::Bool) continue;
    if (bytes_payload)
      reason =
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", c->name, p.key);
    else
      reason = check_arg(*c, p, args);
    if (reason)
      return reply(std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", p.key, c->name, *reason)));
  }

  auto run = [&shell, body = c->body, args = std::move(args), r = std::move(call.reply)]() {
    Result out;
    try {
      out = body(shell, args);
    } catch (const std::exception& e) {
      out = std::unexpected(std::string(e.what()));
    }
    if (out)
      r(out->dump());
    else
      r(std::unexpected(out.error()));
  };
  switch (c->runs) {
    case CommandRuns::Ui:
      shell.platform().post_to_ui(std::move(run));
      break;
    case CommandRuns::Worker:
      shell.spawn_worker(std::move(run));
      break;
    case CommandRuns::Task:
      shell.spawn_task(std::move(run));
      break;
  }
}

fs::path unique_dest(const fs::path& folder, std::string_view file_name) {
  std::error_code ec;
  fs::path candidate = folder / std::string(file_name);
  if (!fs::exists(candidate, ec)) return candidate;
  const auto dot = file_name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : file_name.substr(dot);
  for (std::uint64_t n = 2;; ++n) {
    candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!fs::exists(candidate, ec)) return candidate;
  }
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace kestovan::desktop
