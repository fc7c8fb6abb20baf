// Opening a browser session: launching a Chromium child with a private profile, or attaching to
// a browser the user runs with remote debugging (in a tab of our own), and the request guard that
// vets every http(s) request of the page before the browser sends it. A launched browser also
// sends all its traffic through a guard proxy of its own, which vets what the interception
// does not see (WebSocket handshakes).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "browser/session.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::browser {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kDevtoolsLineTimeout{15};
constexpr std::chrono::seconds kTargetListTimeout{5};
constexpr int kTargetAttempts = 10;
constexpr std::chrono::milliseconds kTargetPause{300};
constexpr const char* kSetpriv = "/usr/bin/setpriv";

bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::string trim_copy(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

asio::awaitable<void> browser_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads the error stream up to the DevTools line; blocking, bounded by the deadline.
std::expected<std::string, std::string> read_devtools_url_blocking(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kDevtoolsLineTimeout;
  std::string buf;
  for (;;) {
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto found = devtools_url_in_line(line)) return *found;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("Timed out waiting for Chromium to start. Is Chrome/Chromium installed?"));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(std::string("Failed to read Chromium stderr: ") + std::strerror(errno));
    if (r == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("Failed to read Chromium stderr: ") + std::strerror(errno));
    if (n == 0) {
      if (!buf.empty()) {
        if (auto found = devtools_url_in_line(buf)) return *found;
      }
      return std::unexpected(std::string("Chromium exited before printing DevTools URL. Is Chrome installed?"));
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() > 1024 * 1024) buf.erase(0, buf.size() - 64 * 1024);  // a chatty browser
  }
}

// The first "page" target of a target list body.
std::optional<std::string> page_ws_in(const std::string& body) {
  json list = json::parse(body, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  for (const auto& t : list) {
    if (!t.is_object()) continue;
    auto type = t.find("type");
    auto ws = t.find("webSocketDebuggerUrl");
    if (type != t.end() && *type == "page" && ws != t.end() && ws->is_string()) return ws->get<std::string>();
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, std::string>> find_page_ws(std::string json_list_url) {
  base::HttpClient client;
  for (int attempt = 0; attempt < kTargetAttempts; ++attempt) {
    if (attempt > 0) co_await browser_pause(kTargetPause);
    auto req = base::HttpRequest::get(json_list_url);
    req.timeout = kTargetListTimeout;
    auto res = co_await client.send(std::move(req));
    if (!res) continue;
    if (auto ws = page_ws_in(res->body)) co_return *ws;
  }
  co_return std::unexpected(std::string("No page target found in Chromium"));
}

// Opens a blank tab of our own on an attached browser: its id and page address.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> open_own_tab(std::uint16_t port) {
  base::HttpClient client;
  for (int attempt = 0; attempt < kTargetAttempts; ++attempt) {
    if (attempt > 0) co_await browser_pause(kTargetPause);
    base::HttpRequest req;
    req.method = "PUT";
    req.url = fmt::format("http://127.0.0.1:{}/json/new?about:blank", port);
    req.timeout = kTargetListTimeout;
    auto res = co_await client.send(std::move(req));
    if (!res) continue;
    json t = json::parse(res->body, nullptr, false);
    if (!t.is_object()) continue;
    auto id = t.find("id");
    auto ws = t.find("webSocketDebuggerUrl");
    if (id != t.end() && id->is_string() && ws != t.end() && ws->is_string())
      co_return std::pair{id->get<std::string>(), ws->get<std::string>()};
  }
  co_return std::nullopt;
}

// The guard: every http(s) or ws(s) request of the page passes the SSRF check first.
asio::awaitable<void> guard_paused_request(std::vector<std::string> allowed, json event, CdpSender sender) {
  if (event.value("method", "") != "Fetch.requestPaused") co_return;
  const json& params = event["params"];
  if (!params.is_object() || !params.contains("requestId")) co_return;
  json request_id = params["requestId"];
  std::string url;
  if (auto r = params.find("request"); r != params.end() && r->is_object() && r->contains("url") && (*r)["url"].is_string())
    url = (*r)["url"].get<std::string>();
  std::string checked = url;
  if (checked.starts_with("ws://")) checked = "http://" + checked.substr(5);
  if (checked.starts_with("wss://")) checked = "https://" + checked.substr(6);
  bool allowed_request = true;
  if (checked.starts_with("http://") || checked.starts_with("https://")) {
    auto check = [allowed, checked]() -> bool { return web::check_ssrf(checked, allowed).has_value(); };
    auto verdict = co_await base::run_blocking(std::move(check));
    allowed_request = verdict && *verdict;
  }
  if (allowed_request) {
    std::string method = "Fetch.continueRequest";
    json answer = {{"requestId", request_id}};
    auto r = co_await sender.send(std::move(method), std::move(answer));
    (void)r;
  } else {
    log()->info("Browser request blocked by SSRF guard url={}", url);
    std::string method = "Fetch.failRequest";
    json answer = {{"errorReason", "BlockedByClient"}, {"requestId", request_id}};
    auto r = co_await sender.send(std::move(method), std::move(answer));
    (void)r;
  }
}

// The page's events: load events are noted at once, in arrival order; paused requests are vetted.
CdpConnection::EventHandler page_event_handler(std::vector<std::string> allowed,
                                               std::shared_ptr<PageLoadEvents> events) {
  return [allowed = std::move(allowed), events = std::move(events)](json event, CdpSender sender) {
    events->observe(event);
    return guard_paused_request(allowed, std::move(event), std::move(sender));
  };
}

// Page domains, then interception of every request before it is sent.
asio::awaitable<void> enable_page(const CdpConnection& cdp, const types::BrowserConfig* viewport,
                                  PageLoadEvents& events) {
  if (viewport) {
    // The configured viewport is the page's, whatever the window's own frame takes.
    std::string method = "Emulation.setDeviceMetricsOverride";
    json metrics = {{"deviceScaleFactor", 1}, {"height", viewport->viewport_height}, {"mobile", false},
                    {"width", viewport->viewport_width}};
    auto v = co_await cdp.send(std::move(method), std::move(metrics));
    (void)v;
  }
  std::string page_method = "Page.enable", runtime_method = "Runtime.enable", fetch_method = "Fetch.enable";
  json empty1 = json::object(), empty2 = json::object();
  auto a = co_await cdp.send(std::move(page_method), std::move(empty1));
  auto b = co_await cdp.send(std::move(runtime_method), std::move(empty2));
  json patterns = json::array({json{{"requestStage", "Request"}, {"urlPattern", "*"}}});
  json fetch_params = {{"patterns", patterns}};
  auto c = co_await cdp.send(std::move(fetch_method), std::move(fetch_params));
  if (!c) log()->warn("Browser request guard could not be enabled: {}", c.error());
  (void)a;
  (void)b;
  std::string tree_method = "Page.getFrameTree";
  json empty3 = json::object();
  auto tree = co_await cdp.send(std::move(tree_method), std::move(empty3));
  if (tree && tree->is_object()) {
    const json& frame = (*tree)["frameTree"]["frame"];
    if (frame.is_object() && frame.contains("id") && frame["id"].is_string()) events.set_main_frame(frame["id"].get<std::string>());
  }
}

std::filesystem::path make_profile_dir() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "kestovan-browser-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  ::chmod(templ.c_str(), 0700);
  return templ;
}

// A short blocking HTTP GET to the loopback port, for closing our tab when the session goes.
void loopback_get(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      char buf[512];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

}  // namespace

std::expected<std::string, std::string> find_chromium(const types::BrowserConfig& config) {
  if (config.chromium_path && !config.chromium_path->empty()) {
    if (path_exists(*config.chromium_path)) return *config.chromium_path;
    return std::unexpected("Configured chromium_path not found: " + *config.chromium_path);
  }
  if (auto p = utf8_env("CHROME_PATH"); p && path_exists(*p)) return *p;
  for (const char* fixed : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                            "/Applications/Chromium.app/Contents/MacOS/Chromium",
                            "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                            "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"})
    if (path_exists(fixed)) return std::string(fixed);
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "chrome"}) {
    base::ChildSpec child_cmd{.program = "which", .args = {name}, .env = base::current_environment()};
    base::ChildRunOptions opts;
    opts.timeout = std::chrono::seconds(5);
    auto r = base::run_child(child_cmd, opts);
    if (!r.success()) continue;
    auto out = trim_copy(base::utf8::escape_invalid(r.out.bytes));
    if (!out.empty()) return out;
  }
  return std::unexpected(std::string(
      "Chromium/Chrome not found. Install Chrome or set CHROME_PATH. Checked: Chrome, Chromium, Edge, Brave in "
      "standard locations."));
}

bool is_running_as_root() {
  std::ifstream in("/proc/self/status");
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.starts_with("Uid:")) continue;
      std::istringstream fields(line.substr(4));
      std::string real, effective;
      if (fields >> real >> effective) return effective == "0";
    }
  }
  auto home = utf8_env("HOME");
  return home && *home == "/root";
}

std::vector<std::string> launch_arguments(const types::BrowserConfig& config, bool headless, bool as_root,
                                          const std::filesystem::path& profile_dir, const std::string& proxy_url) {
  std::vector<std::string> args;
  if (headless) args.emplace_back("--headless=new");
  for (const char* a : {"--remote-debugging-port=0", "--no-first-run", "--no-default-browser-check",
                        "--disable-extensions", "--disable-background-networking", "--disable-sync",
                        "--disable-translate", "--disable-features=TranslateUI", "--metrics-recording-only"})
    args.emplace_back(a);
  args.push_back(fmt::format("--window-size={},{}", config.viewport_width, config.viewport_height));
  args.emplace_back(
      "--user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/131.0.0.0 Safari/537.36");
  // A private profile per launch, so sessions share no cookies and leave nothing behind.
  if (!profile_dir.empty()) args.push_back("--user-data-dir=" + profile_dir.string());
  // Everything the page opens goes through the guard proxy, loopback included (Chromium's default
  // bypass list exempts it), and WebRTC sends no UDP past it.
  if (!proxy_url.empty()) {
    args.push_back("--proxy-server=" + proxy_url);
    args.emplace_back("--proxy-bypass-list=<-loopback>");
    args.emplace_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  }
  args.emplace_back("about:blank");
  if (headless) args.emplace_back("--disable-gpu");
  if (as_root) args.emplace_back("--no-sandbox");
  return args;
}

std::vector<std::string> launch_environment(const std::filesystem::path& profile_dir) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "USERPROFILE", "SYSTEMROOT", "TEMP", "TMP", "TMPDIR", "APPDATA",
                           "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!profile_dir.empty() && std::string_view(name) == "TMPDIR") continue;
    if (auto v = utf8_env(name)) env.push_back(std::string(name) + "=" + *v);
  }
  // Chromium keeps its single-instance socket in a folder of the temporary directory and
  // removes it only on a clean exit; the browser is killed, so that folder goes in the profile,
  // which is removed with the session.
  if (!profile_dir.empty()) env.push_back("TMPDIR=" + profile_dir.string());
  return env;
}

std::optional<std::expected<std::string, std::string>> devtools_url_in_line(std::string_view line) {
  constexpr std::string_view kMarker = "DevTools listening on";
  if (line.find(kMarker) == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kWithBlank = "DevTools listening on ";
  auto at = line.find(kWithBlank);
  if (at == std::string_view::npos)
    return std::expected<std::string, std::string>(std::unexpected(std::string("Malformed DevTools URL line")));
  auto rest = line.substr(at + kWithBlank.size());
  if (auto next = rest.find(kWithBlank); next != std::string_view::npos) rest = rest.substr(0, next);
  auto url = trim_copy(rest);
  if (url.empty())
    return std::expected<std::string, std::string>(std::unexpected(std::string("Malformed DevTools URL line")));
  return std::expected<std::string, std::string>(url);
}

std::expected<std::string, std::string> port_of_ws_url(std::string_view ws_url) {
  auto scheme = ws_url.find("://");
  if (scheme == std::string_view::npos) return std::unexpected(std::string("Cannot parse port from CDP URL"));
  auto piece = ws_url.substr(scheme + 3);
  if (auto second = piece.find("://"); second != std::string_view::npos) piece = piece.substr(0, second);
  auto colon = piece.find(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("Cannot parse port from CDP URL"));
  auto port = piece.substr(colon + 1);
  if (auto c = port.find(':'); c != std::string_view::npos) port = port.substr(0, c);
  if (auto s = port.find('/'); s != std::string_view::npos) port = port.substr(0, s);
  return std::string(port);
}

BrowserSession::BrowserSession(std::optional<base::ChildProcess> child, CdpConnection cdp, BrowserMode mode)
    : child_(std::move(child)), cdp_(std::move(cdp)), mode_(mode), last_activity_(std::chrono::steady_clock::now()) {}

BrowserSession::~BrowserSession() {
  if (child_) {
    if (!child_->reaped()) child_->signal_tree(SIGKILL);
    (void)child_->wait();
    // The browser's helpers die a moment after it; until they are gone they still write into
    // the profile, and removing it would race them.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (child_->tree_alive() && std::chrono::steady_clock::now() < limit) {
      child_->signal_tree(SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child_.reset();
  }
  if (attach_port && !attach_target_id.empty()) loopback_get(*attach_port, "/json/close/" + attach_target_id);
  if (!profile_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_dir, ec);
    if (ec) std::filesystem::remove_all(profile_dir, ec);
    if (ec) log()->warn("Browser profile not removed path={} error={}", profile_dir.string(), ec.message());
  }
}

std::optional<std::uint32_t> BrowserSession::browser_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

asio::awaitable<std::expected<std::unique_ptr<BrowserSession>, std::string>> launch_local(
    const types::BrowserConfig& config, bool headless, std::vector<std::string> allowed_hosts) {
  auto path = find_chromium(config);
  if (!path) co_return std::unexpected(path.error());
  log()->debug("Launching Chromium path={} headless={}", *path, headless);
  auto profile = make_profile_dir();
  struct ProfileGuard {
    std::filesystem::path dir;
    ~ProfileGuard() {
      if (dir.empty()) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } profile_guard{profile};
  auto proxy = GuardProxy::start(GuardProxyOptions{.allowed_hosts = allowed_hosts});
  if (!proxy) co_return std::unexpected(proxy.error());
  base::ChildSpec child_cmd{.program = *path,
                       .args = launch_arguments(config, headless, is_running_as_root(), profile, (*proxy)->url()),
                       .env = launch_environment(profile),
                       .stdin_mode = base::ChildStdio::Null,
                       .stdout_mode = base::ChildStdio::Null,
                       .stderr_mode = base::ChildStdio::Pipe};
  // The browser dies with this process even when it is killed outright (no release runs then).
  if (::access(kSetpriv, X_OK) == 0) {
    child_cmd.args.insert(child_cmd.args.begin(), {"--pdeathsig", "KILL", "--", *path});
    child_cmd.program = kSetpriv;
  }
  auto child = base::ChildProcess::spawn(child_cmd);
  if (!child) co_return std::unexpected(fmt::format("Failed to launch Chromium at {}: {}", *path, child.error().message()));
  // From here every failure drops the handle, which kills and reaps the browser.
  auto err = child->take_stderr();
  if (!err) co_return std::unexpected(std::string("No stderr from Chromium"));
  const int fd = err.get();
  auto url = co_await base::run_blocking([fd] { return read_devtools_url_blocking(fd); });
  // Later output is drained and dropped, so a chatty browser never blocks on a full pipe; the
  // drain ends when the browser does.
  std::thread([drained = std::move(err)] {
    char sink[4096];
    while (true) {
      ssize_t n = ::read(drained.get(), sink, sizeof sink);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  }).detach();
  if (!url) co_return std::unexpected(url.error().message);
  if (!*url) co_return std::unexpected(url->error());
  const std::string ws_url = **url;
  log()->debug("Got CDP WebSocket URL ws_url={}", ws_url);
  auto port = port_of_ws_url(ws_url);
  if (!port) co_return std::unexpected(port.error());
  std::string list_url = fmt::format("http://127.0.0.1:{}/json/list", *port);
  auto page_ws = co_await find_page_ws(std::move(list_url));
  if (!page_ws) co_return std::unexpected(page_ws.error());
  log()->debug("Connecting to page page_ws={}", *page_ws);
  auto events = std::make_shared<PageLoadEvents>();
  auto cdp = co_await CdpConnection::connect(*page_ws, {}, page_event_handler(std::move(allowed_hosts), events));
  if (!cdp) co_return std::unexpected(cdp.error());
  co_await enable_page(*cdp, &config, *events);
  auto session = std::make_unique<BrowserSession>(std::move(*child), std::move(*cdp),
                                                  headless ? BrowserMode::Headless : BrowserMode::Headed);
  session->proxy = std::move(*proxy);
  session->load_events = std::move(events);
  session->profile_dir = std::move(profile_guard.dir);
  profile_guard.dir.clear();
  co_return session;
}

asio::awaitable<std::expected<std::unique_ptr<BrowserSession>, std::string>> attach_existing(
    const types::BrowserConfig& config, std::vector<std::string> allowed_hosts) {
  const auto port = config.attach_port;
  log()->debug("Attaching to existing Chrome via CDP port={}", port);
  auto tab = co_await open_own_tab(port);
  if (!tab)
    co_return std::unexpected(fmt::format(
        "browser_mode=attach: no Chrome reachable on 127.0.0.1:{0}. Start Chrome yourself with: `chrome "
        "--remote-debugging-port={0}` (or set browser.attach_port). The browser must be running before the agent "
        "attaches.",
        port));
  log()->debug("Connecting to existing page page_ws={}", tab->second);
  // The user's own browser cannot be made to use the guard proxy: only the request interception
  // guards it.
  auto events = std::make_shared<PageLoadEvents>();
  auto cdp = co_await CdpConnection::connect(tab->second, {}, page_event_handler(std::move(allowed_hosts), events));
  if (!cdp) {
    loopback_get(port, "/json/close/" + tab->first);
    co_return std::unexpected(cdp.error());
  }
  co_await enable_page(*cdp, nullptr, *events);
  auto session = std::make_unique<BrowserSession>(std::nullopt, std::move(*cdp), BrowserMode::Attach);
  session->load_events = std::move(events);
  session->attach_port = port;
  session->attach_target_id = tab->first;
  co_return session;
}

asio::awaitable<std::expected<std::unique_ptr<BrowserPage>, std::string>> open_browser_session(
    const types::BrowserConfig& config, BrowserMode mode, std::vector<std::string> allowed_hosts) {
  std::expected<std::unique_ptr<BrowserSession>, std::string> s;
  if (mode == BrowserMode::Attach)
    s = co_await attach_existing(config, std::move(allowed_hosts));
  else
    s = co_await launch_local(config, mode == BrowserMode::Headless, std::move(allowed_hosts));
  if (!s) co_return std::unexpected(s.error());
  co_return std::unique_ptr<BrowserPage>(std::move(*s));
}

}  // namespace kestovan::runtime::browser
