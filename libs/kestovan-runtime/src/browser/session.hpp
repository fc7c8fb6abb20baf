#pragma once
// One controlled browser page: the browser child (when launched), its private profile folder,
// the DevTools connection to the page, the mode and the last-activity time.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/cdp.hpp"
#include "browser/guard_proxy.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/runtime/browser/browser.hpp"

namespace kestovan::runtime::browser {

// What the page's own events told about navigations of its main frame, in arrival order: a
// command that may start one waits for these instead of for a fixed time.
struct PageLoadEvents {
  // Positions in the event sequence.
  struct Counts {
    std::uint64_t seen = 0;     // events noted so far
    std::uint64_t started = 0;  // the last that began a navigation (or asked for one)
    std::uint64_t settled = 0;  // the last that committed one, stayed in the document or stopped loading
  };
  void set_main_frame(std::string id);
  void observe(const nlohmann::json& event);
  Counts counts() const;

 private:
  mutable std::mutex mu_;
  std::string main_frame_;
  Counts counts_;
};

class BrowserSession final : public BrowserPage {
 public:
  BrowserSession(std::optional<base::ChildProcess> child, CdpConnection cdp, BrowserMode mode);
  // Kills a launched browser and removes its profile; closes an attached session's own tab.
  ~BrowserSession() override;

  BrowserMode mode() const override { return mode_; }
  boost::asio::awaitable<BrowserResponse> execute(BrowserCommand command) override;
  std::chrono::steady_clock::time_point last_activity() const { return last_activity_; }
  std::optional<std::uint32_t> browser_pid() const;

  boost::asio::awaitable<void> wait_for_load();
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> page_info();

  std::filesystem::path profile_dir;   // launched: removed with the session
  std::unique_ptr<GuardProxy> proxy;   // launched: all its traffic goes through it; stops after it
  std::shared_ptr<PageLoadEvents> load_events = std::make_shared<PageLoadEvents>();
  std::optional<std::uint16_t> attach_port;  // attached: the tab to close
  std::string attach_target_id;

 private:
  // After an action that may navigate: a navigation that begins within moments is awaited to
  // its commit (or end), then the new document's load.
  boost::asio::awaitable<void> settle_after(PageLoadEvents::Counts before);

  boost::asio::awaitable<BrowserResponse> cmd_navigate(std::string url);
  boost::asio::awaitable<BrowserResponse> cmd_back();
  boost::asio::awaitable<BrowserResponse> cmd_scroll(std::string direction, std::int32_t amount);
  boost::asio::awaitable<BrowserResponse> cmd_run_js(std::string expression);
  boost::asio::awaitable<BrowserResponse> cmd_screenshot();
  boost::asio::awaitable<BrowserResponse> cmd_read(bool snapshot);
  boost::asio::awaitable<BrowserResponse> cmd_click(bool by_text, std::string target);
  boost::asio::awaitable<BrowserResponse> cmd_fill(bool is_fill, std::string field, std::string value);
  boost::asio::awaitable<BrowserResponse> cmd_wait(std::string selector, std::uint64_t timeout_ms);

  std::optional<base::ChildProcess> child_;
  CdpConnection cdp_;
  BrowserMode mode_;
  std::chrono::steady_clock::time_point last_activity_;
};

// Statement code with a top-level `return` wrapped into a function that is called at once.
std::string normalize_js_for_eval(std::string_view code);

// Launch helpers, exposed for tests.
// `proxy_url` empty: no proxy flags.
std::vector<std::string> launch_arguments(const types::BrowserConfig& config, bool headless, bool as_root,
                                          const std::filesystem::path& profile_dir, const std::string& proxy_url);
// The inherited variables the browser needs; with a profile folder, that folder is also its
// temporary directory.
std::vector<std::string> launch_environment(const std::filesystem::path& profile_dir);
bool is_running_as_root();
// The address after "DevTools listening on " in one error-stream line; nothing when the line
// has no marker, an error text when it is malformed.
std::optional<std::expected<std::string, std::string>> devtools_url_in_line(std::string_view line);
std::expected<std::string, std::string> port_of_ws_url(std::string_view ws_url);

boost::asio::awaitable<std::expected<std::unique_ptr<BrowserSession>, std::string>> launch_local(
    const types::BrowserConfig& config, bool headless, std::vector<std::string> allowed_hosts);
boost::asio::awaitable<std::expected<std::unique_ptr<BrowserSession>, std::string>> attach_existing(
    const types::BrowserConfig& config, std::vector<std::string> allowed_hosts);

}  // namespace kestovan::runtime::browser
