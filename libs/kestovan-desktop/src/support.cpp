#include "kestovan/desktop/support.hpp"

#include <fstream>
#include <thread>

#include "blocking_http.hpp"
#include "desktop_log.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/desktop/commands.hpp"
#include "kestovan/desktop/notify.hpp"
#include "kestovan/desktop/shell.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/tools/path_rules.hpp"
#include "kestovan/types/agent.hpp"

namespace kestovan::desktop {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::utf8::trim(s)); }

bool within(const fs::path& p, const fs::path& root) { return runtime::tools::detail::path_within(p, root); }

std::string lossy(const fs::path& p) { return base::utf8::sanitize(p.string()); }

}  // namespace

std::expected<json, std::string> post_support_bundle(std::uint16_t port) {
  base::HttpClientOptions opts;
  opts.request_timeout = std::chrono::seconds(120);
  auto client = base::HttpClient::create(opts);
  if (!client) return std::unexpected(client.error().message);
  auto resp = blocking_send(
      *client, base::HttpRequest::post_json(fmt::format("http://127.0.0.1:{}/api/support/diagnostics", port), "{}"));
  if (!resp) return std::unexpected(resp.error().message);
  if (!resp->is_success())
    return std::unexpected(
        fmt::format("Diagnostics failed ({} {}): {}", resp->status, resp->reason, base::utf8::sanitize(resp->body)));
  try {
    return json::parse(resp->body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void run_help_bundle_action(Shell& shell, std::uint16_t port) {
  auto r = post_support_bundle(port);
  if (!r) {
    desktop_log()->warn("Diagnostics bundle failed: {}", r.error());
    return os_notify::post_from_app(shell, "Diagnostics bundle failed", r.error());
  }
  std::string body = "(see ~/.kestovan/support/)";
  if (r->is_object() && r->contains("bundle_path") && (*r)["bundle_path"].is_string()) body = (*r)["bundle_path"];
  os_notify::post_from_app(shell, "Diagnostics bundle ready", body);
}

bool diagnostics_zip_filename_ok(std::string_view name) {
  constexpr std::string_view prefix = "kestovan-diagnostics-";
  if (name.size() <= 20 || !name.starts_with(prefix) || !name.ends_with(".zip")) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.size() < prefix.size() + 4) return false;
  const std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const auto dash = mid.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view a = mid.substr(0, dash), b = mid.substr(dash + 1);
  auto digits = [](std::string_view s, std::size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(a, 8) && digits(b, 6);
}

std::expected<fs::path, std::string> validate_support_bundle_path(const fs::path& home, std::string_view path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::unexpected(fmt::format("Invalid bundle path: {}", ec.message()));
  const fs::path support = home / "support";
  fs::create_directories(support, ec);
  if (ec) return std::unexpected(fmt::format("support dir: {}", ec.message()));
  fs::path root = fs::canonical(support, ec);
  if (ec) root = support;
  if (!within(resolved, root)) return std::unexpected(std::string("Path must be under the Kestovan support directory"));
  if (!fs::is_regular_file(resolved, ec)) return std::unexpected(std::string("Not a file"));
  if (!lossy(resolved).ends_with(".zip")) return std::unexpected(std::string("Expected a .zip diagnostics bundle"));
  return resolved;
}

bool is_secret_home_file(const fs::path& home, const fs::path& resolved) {
  std::error_code ec;
  fs::path root = fs::canonical(home, ec);
  if (ec) root = home;
  return runtime::tools::detail::is_protected_data_home_entry(resolved, root);
}

namespace {

std::expected<fs::path, std::string> copy_to(const std::optional<fs::path>& downloads, const fs::path& source) {
  const std::string name = source.filename().string();
  if (name.empty() || !base::utf8::is_valid(name)) return std::unexpected(std::string("Bad filename"));
  if (!downloads) return std::unexpected(std::string("Could not locate Downloads folder"));
  const fs::path dest = unique_dest(*downloads, name);
  std::error_code ec;
  // Never over an existing file, even one that appeared since the name was chosen.
  fs::copy_file(source, dest, fs::copy_options::none, ec);
  if (ec) return std::unexpected(fmt::format("Copy to Downloads failed: {}", ec.message()));
  return dest;
}

}  // namespace

std::expected<json, std::string> copy_diagnostics_to_downloads(const fs::path& home,
                                                               const std::optional<fs::path>& downloads,
                                                               std::string_view bundle_path) {
  const std::string text = trimmed(bundle_path);
  if (text.empty()) return std::unexpected(std::string("bundlePath is required"));
  fs::path source;
  const std::string last = fs::path(text).filename().string();
  std::error_code ec;
  if (base::utf8::is_valid(last) && diagnostics_zip_filename_ok(last) &&
      fs::is_regular_file(home / "support" / last, ec)) {
    source = home / "support" / last;
  } else {
    auto v = validate_support_bundle_path(home, text);
    if (!v) return std::unexpected(v.error());
    source = *v;
  }
  auto dest = copy_to(downloads, source);
  if (!dest) return std::unexpected(dest.error());
  return json{{"bundle_path", lossy(source)}, {"downloads_path", lossy(*dest)}};
}

std::expected<json, std::string> copy_home_file_to_downloads(const fs::path& home,
                                                             const std::optional<fs::path>& downloads,
                                                             std::string_view relative_path) {
  std::string rel = trimmed(relative_path);
  const auto start = rel.find_first_not_of("/\\");
  rel = start == std::string::npos ? std::string{} : rel.substr(start);
  if (rel.empty() || rel.find("..") != std::string::npos) return std::unexpected(std::string("Invalid path"));
  std::error_code ec;
  const fs::path resolved = fs::canonical(home / rel, ec);
  if (ec) return std::unexpected(fmt::format("Invalid path: {}", ec.message()));
  fs::path root = fs::canonical(home, ec);
  if (ec) root = home;
  if (!within(resolved, root)) return std::unexpected(std::string("Path must be under the Kestovan home directory"));
  if (!fs::is_regular_file(resolved, ec)) return std::unexpected(std::string("Not a file"));
  // Keys, the vault, the configuration and the databases stay in the data home.
  if (is_secret_home_file(home, resolved))
    return std::unexpected(std::string("This file holds secrets and is not copied"));
  auto dest = copy_to(downloads, resolved);
  if (!dest) return std::unexpected(dest.error());
  return json{{"downloads_path", lossy(*dest)}, {"source_path", lossy(resolved)}};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string support_mailto(const ShellSettings& settings) {
  return fmt::format("mailto:{}?subject={}&body={}", settings.support_email,
                     percent_encode("Kestovan Support — Bug Report"),
                     percent_encode("Describe the bug here:\n\nIf no file is attached, please attach the "
                                    "kestovan-diagnostics-*.zip from your Downloads folder or from Home folder → "
                                    "support.\n\nThanks!"));
}

std::expected<json, std::string> compose_support_email(Shell& shell, std::optional<std::string> bundle_path) {
  const std::string link = support_mailto(shell.settings());
  bool attach_failed = false;
  if (bundle_path && !trimmed(*bundle_path).empty()) {
    if (auto v = validate_support_bundle_path(shell.home(), trimmed(*bundle_path))) {
      auto r = base::utf8::is_valid(v->string())
                   ? shell.platform().compose_mail_with_attachment(shell.settings().support_email,
                                                                   "Kestovan Support - Bug Report",
                                                                   "Describe the bug here:\n\nThanks!", *v)
                   : std::expected<void, std::string>(std::unexpected(std::string("path is not UTF-8")));
      if (r) return json{{"mode", "mail_client"}};
      desktop_log()->warn("Mail composer failed: {}", r.error());
      attach_failed = true;
    }
  }
  if (auto r = shell.platform().open_url(link); !r) return std::unexpected(r.error());
  if (attach_failed) return json{{"attach_failed", true}, {"mode", "mailto"}};
  return json{{"mode", "mailto"}};
}

bool external_url_allowed(const ShellSettings& s, std::string_view url) {
  auto root_or_under = [&](std::string_view root) {
    return url == root || (url.starts_with(root) && url.size() > root.size() && url[root.size()] == '/');
  };
  if (url.starts_with("mailto:") && url.find('@') != std::string_view::npos) return true;
  if (root_or_under(s.site)) return true;
  if (root_or_under(s.releases_page)) return true;
  if (url.starts_with(s.plix_repo)) return true;
  if (url.starts_with(s.x_profile)) return true;
  for (std::string_view host : {"https://t.me/", "https://pypi.org/", "https://www.python.org/", "https://python.org/"})
    if (url.starts_with(host)) return true;
  return false;
}

std::expected<json, std::string> plix_try_library_file(Shell& shell, const PlixTryOptions& o) {
  const std::string rel = trimmed(o.relative_path);
  if (rel.empty()) return std::unexpected(std::string("relative_path is required"));
  auto& svc = shell.services();
  if (auto resolved = svc.resolve_program_under_plix_library(shell.home(), rel); !resolved)
    return std::unexpected(resolved.error());
  auto venv = svc.plix_venv_dir();
  if (!venv) return std::unexpected(venv.error());
  const fs::path tool = *venv / "bin" / "plix";
  std::error_code ec;
  if (!fs::exists(tool, ec))
    return std::unexpected(
        std::string("PLIX CLI is missing from the app virtualenv. Open Settings → PLIX and run Bootstrap."));
  if (!svc.verify_plix_cli_runnable(*venv))
    return std::unexpected(std::string(
        "PLIX CLI failed to start (broken install). Open Settings → PLIX and click Bootstrap PLIX to repair."));
  std::string mode = o.mode ? trimmed(*o.mode) : std::string("validate");
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool strict = o.strict.value_or(true);
  const bool run = mode == "run";
  const std::uint64_t limit = o.timeout_secs ? std::clamp<std::uint64_t>(*o.timeout_secs, 5, 600) : (run ? 300 : 120);
  const fs::path library = shell.home() / "plix-library";

  base::ChildSpec command;
  command.program = tool.string();
  command.cwd = library;
  if (run)
    command.args = {"run", "--enable-adapter", "http"};
  else {
    command.args = {"validate"};
    if (strict) command.args.emplace_back("--strict");
  }
  command.args.push_back(rel);
  command.env = base::current_environment();
  const auto inherited = base::env_lookup(command.env, "PATH");
  base::env_set(command.env, "PATH",
                fmt::format("{}{}{}", (*venv / "bin").string(), inherited ? ":" : "",
                            inherited ? std::string(*inherited) : std::string{}));
  base::env_set(command.env, "PLIX_ALLOW_IR_DECLARED_ADAPTERS", "1");
  std::string escaped;
  for (char c : rel) {
    if (c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  const std::string suggested =
      fmt::format("cd \"{}\" && \"{}\" {} \"{}\"", library.string(), tool.string(),
                  run ? "run --enable-adapter http" : (strict ? "validate --strict" : "validate"), escaped);

  base::ChildRunOptions ro;
  ro.timeout = std::chrono::seconds(limit);
  ro.out.max_bytes = ro.err.max_bytes = std::numeric_limits<std::size_t>::max();
  auto r = base::run_child(command, ro);
  if (!r.started) return std::unexpected(fmt::format("Failed to spawn plix: {}", r.start_error.message()));
  json out{{"ok", false}, {"mode", mode}, {"strict", strict}, {"path", rel}};
  if (r.timed_out) {
    out["stdout"] = "";
    out["stderr"] = "";
    out["timed_out"] = true;
  } else {
    if (r.wait_error) return std::unexpected(fmt::format("wait: {}", r.wait_error.message()));
    const auto code = r.exit ? r.exit->code() : std::nullopt;
    out["ok"] = code == 0;
    out["exit_code"] = code ? json(*code) : json(nullptr);
    out["stdout"] = base::utf8::is_valid(r.out.bytes) ? r.out.bytes : std::string{};
    out["stderr"] = base::utf8::is_valid(r.err.bytes) ? r.err.bytes : std::string{};
    out["timed_out"] = false;
  }
  out["timeout_secs"] = limit;
  out["suggested_command"] = suggested;
  return out;
}

std::expected<std::string, std::string> import_agent_toml(Shell& shell) {
  auto picked = shell.platform().pick_file("Import Agent Manifest", {"TOML files", {"toml"}});
  if (!picked) return std::unexpected(std::string("No file selected"));
  std::ifstream in(*picked, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::unexpected(std::string("Failed to read file: read error"));
  if (!fs::is_regular_file(*picked))
    return std::unexpected(std::string("Failed to read file: No such file or directory"));
  if (!base::utf8::is_valid(text))
    return std::unexpected(std::string("Failed to read file: stream did not contain valid UTF-8"));
  auto manifest = base::from_toml<types::AgentManifest>(text);
  if (!manifest) return std::unexpected(fmt::format("Invalid agent manifest: {}", manifest.error().to_string()));
  const std::string name = manifest->name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("Invalid agent manifest: the name \"{}\" is not a plain folder name", name));
  const fs::path dir = shell.home() / "agents" / name;
  std::error_code ec;
  // An import never replaces an agent: not one the kernel runs, nor a manifest on disk.
  const KernelState* ks = shell.kernel_state();
  if ((ks && ks->kernel && ks->kernel->registry().find_by_name(name)) || fs::exists(dir / "agent.toml", ec))
    return std::unexpected(fmt::format("An agent named \"{}\" already exists; nothing was imported", name));
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create agent directory: {}", ec.message()));
  {
    std::ofstream out(dir / "agent.toml", std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::unexpected(std::string("Failed to write manifest: write error"));
  }
  auto kernel = shell.kernel_state()->require_kernel();
  if (!kernel) return std::unexpected(kernel.error());
  auto id = (*kernel)->spawn_agent_with_parent(std::move(*manifest), std::nullopt);
  if (!id) return std::unexpected(fmt::format("Failed to spawn agent: {}", id.error().to_string()));
  desktop_log()->info("Imported and spawned agent \"{}\"", name);
  return name;
}

std::expected<std::string, std::string> import_skill_file(Shell& shell) {
  auto picked = shell.platform().pick_file("Import Skill File", {"Skill files", {"md", "toml", "py", "js", "wasm"}});
  if (!picked) return std::unexpected(std::string("No file selected"));
  const fs::path fname = picked->filename();
  if (fname.empty()) return std::unexpected(std::string("No filename"));
  const std::string name = base::utf8::sanitize(fname.string());
  const fs::path dir = shell.home() / "skills";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create skills directory: {}", ec.message()));
  fs::copy_file(*picked, dir / fname, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(fmt::format("Failed to copy skill file: {}", ec.message()));
  auto kernel = shell.kernel_state()->require_kernel();
  if (!kernel) return std::unexpected(kernel.error());
  (*kernel)->reload_skills();
  desktop_log()->info("Imported skill file \"{}\" and reloaded registry", name);
  return name;
}

}  // namespace kestovan::desktop
