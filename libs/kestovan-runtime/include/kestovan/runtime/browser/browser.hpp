#pragma once
// A real web browser for every agent: a Chromium started as a child (headless or with a
// window) or one the user runs with remote debugging, driven over the DevTools Protocol.
//
//   browser::BrowserManager manager(cfg.browser, cfg.web.fetch.ssrf_allowed_hosts);
//   auto text = co_await browser::tool_browser_navigate(input, manager, agent_id);
//
// Each agent has at most one session, kept by the manager under the agent's id; commands of one
// agent run one at a time, different agents' in parallel. Every request a page makes for an
// http(s) address (navigations, redirects, subresources) passes the SSRF guard before the
// browser sends it; a started browser also reaches the network only through a guard proxy of its
// own, which vets its WebSocket handshakes and whatever else the request interception does not
// see. An attached browser (the user's own) cannot be made to use that proxy. Sessions end with `browser_close`, a change of mode, idleness
// (`idle_timeout_secs`), the agent's stop and the manager's end; a started browser is killed
// and its private profile folder removed, an attached browser keeps running.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/runtime/tools/generated_uploads.hpp"
#include "kestovan/types/config/web_sections.hpp"

namespace kestovan::runtime::browser {

// ---- commands ---------------------------------------------------------------------------------
struct Navigate { std::string url; };
struct Click { std::string selector; };
struct ClickText { std::string text; };
struct Type { std::string selector; std::string text; };
struct Fill { std::string field; std::string value; };
struct Screenshot {};
struct ReadPage {};
struct Snapshot {};
struct Close {};
struct Scroll { std::string direction; std::int32_t amount = 0; };
struct Wait { std::string selector; std::uint64_t timeout_ms = 0; };
struct RunJs { std::string expression; };
struct Back {};

using BrowserCommand =
    std::variant<Navigate, Click, ClickText, Type, Fill, Screenshot, ReadPage, Snapshot, Close, Scroll, Wait, RunJs, Back>;

// A success has data (JSON null allowed) and no error; a failure an error and no data. JSON
// objects keep their members in ascending key order (nlohmann's default map).
struct BrowserResponse {
  bool success = false;
  std::optional<nlohmann::json> data;
  std::optional<std::string> error;

  static BrowserResponse ok(nlohmann::json data) { return {true, std::move(data), std::nullopt}; }
  static BrowserResponse fail(std::string error) { return {false, std::nullopt, std::move(error)}; }
};

// ---- modes ------------------------------------------------------------------------------------
enum class BrowserMode : std::uint8_t { Headless, Headed, Attach };

std::string_view as_str(BrowserMode mode);
// Trimmed, ASCII letters lower-cased, then matched against the accepted words.
std::optional<BrowserMode> parse_mode(std::string_view text);
// The "mode" key of a tool's input: no mode when absent, not a string or blank; an error text
// for a word that names no mode.
std::expected<std::optional<BrowserMode>, std::string> parse_mode_arg(const nlohmann::json& input);

// ---- one open page ----------------------------------------------------------------------------
class BrowserPage {
 public:
  virtual ~BrowserPage() = default;
  virtual BrowserMode mode() const = 0;
  // Never fails: every failure is a failure response.
  virtual boost::asio::awaitable<BrowserResponse> execute(BrowserCommand command) = 0;
};

// Opens a session in a mode (launch or attach); the manager's default is `open_browser_session`.
using SessionOpener = std::function<boost::asio::awaitable<std::expected<std::unique_ptr<BrowserPage>, std::string>>(
    const types::BrowserConfig& config, BrowserMode mode, std::vector<std::string> allowed_hosts)>;

boost::asio::awaitable<std::expected<std::unique_ptr<BrowserPage>, std::string>> open_browser_session(
    const types::BrowserConfig& config, BrowserMode mode, std::vector<std::string> allowed_hosts);

// The browser executable to start: `chromium_path`, CHROME_PATH, fixed locations, then the
// search path.
std::expected<std::string, std::string> find_chromium(const types::BrowserConfig& config);

// ---- the manager ------------------------------------------------------------------------------
class BrowserManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit BrowserManager(types::BrowserConfig config, std::vector<std::string> allowed_hosts = {},
                          SessionOpener opener = {}, Clock clock = {});
  ~BrowserManager();
  BrowserManager(const BrowserManager&) = delete;
  BrowserManager& operator=(const BrowserManager&) = delete;

  const types::BrowserConfig& config() const { return config_; }
  // The operator's SSRF allow-list, which navigation and the page guard use.
  const std::vector<std::string>& allowed_hosts() const { return allowed_hosts_; }
  BrowserMode effective_default_mode() const;

  // Finds or opens the agent's session (in `requested`, else the default mode) and runs the
  // command on it; an error text when no session can be had.
  boost::asio::awaitable<std::expected<BrowserResponse, std::string>> send_command(
      std::string agent_id, BrowserCommand command, std::optional<BrowserMode> requested);
  boost::asio::awaitable<std::expected<BrowserMode, std::string>> ensure_mode(std::string agent_id, BrowserMode mode);
  // Never opens a session.
  boost::asio::awaitable<std::optional<BrowserMode>> session_mode(std::string agent_id);
  // Removes the agent's session; it is released once no running command holds it.
  void close_session(const std::string& agent_id);
  bool has_session(const std::string& agent_id) const;
  std::size_t session_count() const;
  // Closes every session unused for longer than `idle_timeout_secs` (0: never); how many.
  std::size_t close_idle_sessions();
  // Closes every session (shutdown).
  void close_all();

  struct Slot;

 private:
  struct Held;
  boost::asio::awaitable<std::expected<Held, std::string>> acquire(const std::string& agent_id,
                                                                   std::optional<BrowserMode> requested);
  types::BrowserConfig config_;
  std::vector<std::string> allowed_hosts_;
  SessionOpener opener_;
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> sessions_;
};

// ---- the fifteen tools ------------------------------------------------------------------------
using ToolText = std::expected<std::string, std::string>;
using ToolAwait = boost::asio::awaitable<ToolText>;

ToolAwait tool_browser_navigate(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_back(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_read_page(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_snapshot(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_run_js(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_scroll(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_click(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_click_text(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_type(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_fill(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_wait(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);
ToolAwait tool_browser_session_start(const nlohmann::json& input, BrowserManager& manager,
                                     const std::string& agent_id);
ToolAwait tool_browser_session_status(const nlohmann::json& input, BrowserManager& manager,
                                      const std::string& agent_id);
ToolAwait tool_browser_close(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id);

// Screenshots go to the upload store when given (private, expiring links), else into the uploads
// folder under a UUID name.
ToolAwait tool_browser_screenshot(const nlohmann::json& input, BrowserManager& manager, const std::string& agent_id,
                                  tools::GeneratedUploads* store = nullptr);

}  // namespace kestovan::runtime::browser
