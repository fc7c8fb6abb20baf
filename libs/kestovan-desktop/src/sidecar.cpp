#include "kestovan/desktop/sidecar.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "blocking_http.hpp"
#include "desktop_log.hpp"
#include "kestovan/api/server/daemon_info.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/desktop/shell.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::desktop::sidecar {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint16_t> port_of(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= addr.size()) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.empty()) return std::nullopt;
  unsigned long port = 0;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

bool use_sidecar_daemon() {
  auto v = types::process_env("KESTOVAN_DESKTOP_USE_SIDECAR");
  if (!v) return false;
  const std::string t = lower(base::utf8::trim(*v));
  return t == "1" || t == "yes" || t == "true";
}

bool auto_update_enabled() {
  auto v = types::process_env("KESTOVAN_SIDECAR_AUTO_UPDATE");
  return !v || base::utf8::trim(*v) != "0";
}

fs::path sidecar_bin_path(const fs::path& home) { return home / "bin" / "kestovan"; }
fs::path sidecar_version_path(const fs::path& home) { return home / "bin" / "kestovan.version"; }

std::optional<std::uint16_t> daemon_port_from(std::string_view text) {
  auto info = base::from_json<api::DaemonInfo>(text);
  if (!info) return std::nullopt;
  // A daemon.json left by a daemon that has gone does not count.
  if (info->pid == 0 || ::kill(static_cast<pid_t>(info->pid), 0) != 0) return std::nullopt;
  return port_of(info->listen_addr);
}

std::expected<StartedSidecar, std::string> start_sidecar_daemon(const fs::path& home, std::chrono::milliseconds wait) {
  const fs::path bin = sidecar_bin_path(home);
  std::error_code ec;
  if (!fs::is_regular_file(bin, ec))
    return std::unexpected(fmt::format(
        "sidecar binary missing at {} — disable KESTOVAN_DESKTOP_USE_SIDECAR or wait for updater", bin.string()));
  const fs::path info_path = home / api::kDaemonInfoFileName;
  const auto started_at = fs::file_time_type::clock::now();
  base::ChildSpec command;
  command.program = bin.string();
  command.args = {"start"};
  command.env = base::current_environment();
  command.stdin_mode = base::ChildStdio::Inherit;
  command.stdout_mode = base::ChildStdio::Null;
  command.stderr_mode = base::ChildStdio::Null;
  auto child = base::ChildProcess::spawn(command);
  if (!child)
    return std::unexpected(fmt::format("failed to spawn sidecar {}: {}", bin.string(), child.error().message()));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Only a file written since this start counts: an older one may name a daemon that went.
    auto mtime = fs::last_write_time(info_path, ec);
    if (!ec && mtime >= started_at - std::chrono::seconds(1)) {
      if (auto text = base::read_file(info_path)) {
        if (auto port = daemon_port_from(*text)) return StartedSidecar{*port, std::move(*child)};
      }
    }
    if (child->try_wait()) break;  // the daemon ended without reporting
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  child->signal_tree(SIGKILL);
  (void)child->wait();
  return std::unexpected(std::string("timed out waiting for sidecar daemon.json"));
}

UpdaterSettings updater_settings_from_env() {
  UpdaterSettings s;
  s.api_base = types::process_env("KESTOVAN_GITHUB_API_URL").value_or("https://api.github.com");
  s.repository = types::process_env("KESTOVAN_GITHUB_RELEASES_REPO").value_or("kestovan/kestovan");
  if (auto t = types::process_env("GITHUB_TOKEN"))
    s.token = *t;
  else if (auto g = types::process_env("GH_TOKEN"))
    s.token = *g;
  s.asset_name = "kestovan-linux-" + std::string(
#if defined(__aarch64__)
                                         "aarch64"
#else
                                         "x86_64"
#endif
                                     );
  s.release_public_key = types::process_env("KESTOVAN_SIDECAR_RELEASE_KEY");
  return s;
}

void spawn_sidecar_updater() {
  if (!auto_update_enabled()) return;
  UpdaterSettings settings = updater_settings_from_env();
  fs::path home = types::duskwell_home_dir();
  try {
    std::thread([home = std::move(home), settings = std::move(settings)] {
      pthread_setname_np(pthread_self(), "kestovan-sidecar");
      if (auto r = sidecar_update_blocking(home, settings); !r)
        desktop_log()->warn("sidecar CLI update check failed: {}", r.error());
    }).detach();
  } catch (const std::system_error&) {
  }
}

namespace {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("unexpected version text: {}", text)); };
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
  std::string_view pre;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return bad();
  }
  SemVer v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view n = i < 2 ? core.substr(0, dot) : core;
    if (n.empty() || (n.size() > 1 && n[0] == '0')) return bad();
    for (char c : n)
      if (c < '0' || c > '9') return bad();
    *parts[i] = std::stoull(std::string(n));
    if (i < 2) {
      if (dot == std::string_view::npos) return bad();
      core = core.substr(dot + 1);
    }
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    v.pre.emplace_back(pre.substr(0, dot));
    if (v.pre.back().empty()) return bad();
    pre = dot == std::string_view::npos ? std::string_view{} : pre.substr(dot + 1);
  }
  return v;
}

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

int compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    if (numeric(x) && numeric(y)) return std::stoull(x) < std::stoull(y) ? -1 : 1;
    if (numeric(x) != numeric(y)) return numeric(x) ? -1 : 1;
    return x < y ? -1 : 1;
  }
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

}  // namespace

std::expected<void, std::string> sidecar_update_blocking(const fs::path& home, const UpdaterSettings& settings) {
  std::string repo(base::utf8::trim(settings.repository));
  while (!repo.empty() && repo.front() == '/') repo.erase(0, 1);
  while (!repo.empty() && repo.back() == '/') repo.pop_back();
  base::HttpClientOptions opts;
  opts.user_agent = "Kestovan-Sidecar-Updater";
  opts.request_timeout = std::chrono::seconds(60);
  auto client = base::HttpClient::create(opts);
  if (!client) return std::unexpected(client.error().message);
  auto req = base::HttpRequest::get(fmt::format("{}/repos/{}/releases/latest", settings.api_base, repo));
  if (settings.token) {
    const std::string_view t = base::utf8::trim(*settings.token);
    if (!t.empty()) req.header("Authorization", fmt::format("Bearer {}", t), true);
  }
  auto resp = blocking_send(*client, std::move(req));
  if (!resp) return std::unexpected(resp.error().message);
  if (resp->status >= 400)
    return std::unexpected(fmt::format("HTTP status client error ({} {})", resp->status, resp->reason));
  nlohmann::json release;
  try {
    release = nlohmann::json::parse(resp->body);
    if (!release.at("tag_name").is_string() || !release.at("assets").is_array())
      return std::unexpected(std::string("release answer lacks tag_name or assets"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::string_view tag = base::utf8::trim(release["tag_name"].get_ref<const std::string&>());
  while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  const std::string version(tag);
  auto latest = parse_semver(version);
  if (!latest) return std::unexpected(latest.error());
  if (auto installed = base::read_file(sidecar_version_path(home))) {
    if (auto cur = parse_semver(base::utf8::trim(*installed)); cur && compare(*latest, *cur) <= 0) return {};
  }
  const nlohmann::json* asset = nullptr;
  for (const auto& a : release["assets"]) {
    if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || !a.contains("browser_download_url") ||
        !a["browser_download_url"].is_string())
      continue;
    const std::string& name = a["name"].get_ref<const std::string&>();
    if (name.find(settings.asset_name) != std::string::npos && !name.ends_with(".sig")) {
      asset = &a;
      break;
    }
  }
  if (!asset) return std::unexpected(std::string("no matching CLI asset in latest GitHub release"));
  // Downloaded code runs only when a release-signing key vouches for it; without one nothing
  // is fetched or installed.
  if (!settings.release_public_key || settings.release_public_key->empty())
    return std::unexpected(std::string("no release-signing key configured; the sidecar CLI is not installed"));
  const std::string asset_name = (*asset)["name"].get<std::string>();
  auto key = base::base64_decode(base::utf8::trim(*settings.release_public_key));
  if (!key || key->size() != 32)
    return std::unexpected(std::string("the release-signing key is not a base64 Ed25519 key"));
  desktop_log()->info("downloading sidecar CLI version={} asset={}", version, asset_name);
  auto fetch = [&](const std::string& url) -> std::expected<std::string, std::string> {
    auto r = blocking_send(*client, base::HttpRequest::get(url));
    if (!r) return std::unexpected(r.error().message);
    if (r->status >= 400) return std::unexpected(fmt::format("HTTP status client error ({} {})", r->status, r->reason));
    return std::move(r->body);
  };
  auto bytes = fetch((*asset)["browser_download_url"].get<std::string>());
  if (!bytes) return std::unexpected(bytes.error());
  const nlohmann::json* sig_asset = nullptr;
  for (const auto& a : release["assets"])
    if (a.is_object() && a.value("name", "") == asset_name + ".sig" && a.contains("browser_download_url") &&
        a["browser_download_url"].is_string())
      sig_asset = &a;
  if (!sig_asset) return std::unexpected(fmt::format("release has no signature {}.sig; nothing installed", asset_name));
  auto sig_text = fetch((*sig_asset)["browser_download_url"].get<std::string>());
  if (!sig_text) return std::unexpected(sig_text.error());
  std::string sig = *sig_text;
  if (sig.size() != 64) {
    auto decoded = base::base64_decode(base::utf8::trim(sig));
    if (!decoded) return std::unexpected(std::string("the release signature is neither 64 bytes nor base64"));
    sig = std::move(*decoded);
  }
  auto u8 = [](const std::string& t) { return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); };
  if (auto ok = base::ed25519_verify(u8(*key), u8(*bytes), u8(sig)); !ok)
    return std::unexpected(fmt::format("the sidecar CLI's signature does not verify: {}", ok.error()));
  return install_sidecar_bytes(home, *bytes, version);
}

std::expected<void, std::string> install_sidecar_bytes(const fs::path& home, std::string_view bytes,
                                                       std::string_view version) {
  const fs::path bin = sidecar_bin_path(home);
  std::error_code ec;
  fs::create_directories(bin.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  fs::path tmp = bin;
  tmp.replace_extension("download");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  if (::chmod(tmp.c_str(), 0755) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // Renamed over the old executable: there is never a moment without one.
  fs::rename(tmp, bin, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto w = base::write_file_atomic(sidecar_version_path(home), base::utf8::trim(version)); !w)
    return std::unexpected(w.error().message());
  desktop_log()->info("installed sidecar CLI version={} path={}", version, bin.string());
  return {};
}

std::uint64_t agent_count_http_blocking(std::uint16_t port) {
  base::HttpClientOptions opts;
  opts.user_agent = "Kestovan-Desktop";
  opts.request_timeout = std::chrono::seconds(10);
  auto client = base::HttpClient::create(opts);
  if (!client) return 0;
  auto resp = blocking_send(*client, base::HttpRequest::get(fmt::format("http://127.0.0.1:{}/api/agents", port)));
  if (!resp || resp->status >= 400) return 0;
  try {
    auto j = nlohmann::json::parse(resp->body);
    return j.is_array() ? j.size() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace kestovan::desktop::sidecar
