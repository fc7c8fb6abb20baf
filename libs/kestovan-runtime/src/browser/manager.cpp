// The per-agent session map. Finding, counting and inserting a session is one step under the
// map's lock: a new entry goes in at once, held by its opener, so concurrent first calls of one
// agent wait for that one browser and the session limit holds however many agents start at once.

#include <boost/asio/this_coro.hpp>

#include "browser/quoted.hpp"
#include "kestovan/base/async_mutex.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/browser/browser.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::browser {

namespace asio = boost::asio;
using nlohmann::json;

std::string_view as_str(BrowserMode mode) {
  switch (mode) {
    case BrowserMode::Headless: return "headless";
    case BrowserMode::Headed: return "headed";
    case BrowserMode::Attach: return "attach";
  }
  return "headless";
}

std::optional<BrowserMode> parse_mode(std::string_view text) {
  std::string t(base::utf8::trim(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t.empty() || t == "headless") return BrowserMode::Headless;
  for (const char* w : {"headed", "headful", "visible", "windowed", "gui"})
    if (t == w) return BrowserMode::Headed;
  for (const char* w : {"attach", "connect", "existing", "user_chrome"})
    if (t == w) return BrowserMode::Attach;
  return std::nullopt;
}

std::expected<std::optional<BrowserMode>, std::string> parse_mode_arg(const json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("mode");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (base::utf8::trim(s).empty()) return std::nullopt;
  if (auto m = parse_mode(s)) return m;
  return std::unexpected(
      fmt::format("Invalid browser mode: {}. Use one of \"headless\", \"headed\", \"attach\".", quoted_form(s)));
}

struct BrowserManager::Slot {
  std::shared_ptr<base::AsyncMutex> mu = std::make_shared<base::AsyncMutex>();
  std::unique_ptr<BrowserPage> page;  // empty while opening, or after a failed open
  std::atomic<bool> dead{false};
  std::atomic<std::int64_t> last_used{0};  // steady clock ticks
};

struct BrowserManager::Held {
  std::shared_ptr<Slot> slot;
  base::AsyncMutex::Guard guard;
};

BrowserManager::BrowserManager(types::BrowserConfig config, std::vector<std::string> allowed_hosts,
                               SessionOpener opener, Clock clock)
    : config_(std::move(config)),
      allowed_hosts_(std::move(allowed_hosts)),
      opener_(opener ? std::move(opener) : SessionOpener(&open_browser_session)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

BrowserManager::~BrowserManager() { close_all(); }

BrowserMode BrowserManager::effective_default_mode() const {
  if (auto m = parse_mode(config_.default_mode)) return *m;
  return config_.headless ? BrowserMode::Headless : BrowserMode::Headed;
}

asio::awaitable<std::expected<BrowserManager::Held, std::string>> BrowserManager::acquire(
    const std::string& agent_id, std::optional<BrowserMode> requested) {
  for (;;) {
    std::shared_ptr<Slot> slot;
    std::optional<base::AsyncMutex::Guard> opening;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(agent_id); it != sessions_.end()) {
        slot = it->second;
      } else {
        if (sessions_.size() >= config_.max_sessions)
          co_return std::unexpected(fmt::format(
              "Maximum browser sessions reached ({}). Close an existing session first.", config_.max_sessions));
        slot = std::make_shared<Slot>();
        if (auto g = base::AsyncMutex::try_lock(slot->mu)) opening.emplace(std::move(*g));  // a new mutex: free
        sessions_.emplace(agent_id, slot);
      }
    }
    if (opening) {
      // An opening that fails or is abandoned (its caller gave up) takes its entry out again.
      struct Unreserve {
        BrowserManager* m;
        const std::string& agent;
        std::shared_ptr<Slot> slot;
        bool keep = false;
        ~Unreserve() {
          if (keep) return;
          slot->dead = true;
          std::lock_guard lock(m->mu_);
          if (auto it = m->sessions_.find(agent); it != m->sessions_.end() && it->second == slot) m->sessions_.erase(it);
        }
      } unreserve{this, agent_id, slot};
      const BrowserMode mode = requested.value_or(effective_default_mode());
      auto page = co_await opener_(config_, mode, allowed_hosts_);
      if (!page) co_return std::unexpected(page.error());
      unreserve.keep = true;
      slot->page = std::move(*page);
      slot->last_used = clock_().time_since_epoch().count();
      log()->info("Browser session created agent_id={} mode={}", agent_id, as_str(mode));
      co_return Held{std::move(slot), std::move(*opening)};
    }
    auto guard = co_await base::AsyncMutex::lock(slot->mu);
    if (slot->dead || !slot->page) continue;  // its opening failed, or it was closed: look again
    if (!requested || slot->page->mode() == *requested) {
      slot->last_used = clock_().time_since_epoch().count();
      co_return Held{std::move(slot), std::move(guard)};
    }
    const auto from = slot->page->mode();
    {
      auto released = std::move(guard);
    }
    close_session(agent_id);
    log()->info("Restarting browser session in new mode agent_id={} from={} to={}", agent_id, as_str(from),
                as_str(*requested));
  }
}

asio::awaitable<std::expected<BrowserResponse, std::string>> BrowserManager::send_command(
    std::string agent_id, BrowserCommand command, std::optional<BrowserMode> requested) {
  auto held = co_await acquire(agent_id, requested);
  if (!held) co_return std::unexpected(held.error());
  auto response = co_await held->slot->page->execute(std::move(command));
  held->slot->last_used = clock_().time_since_epoch().count();
  if (!response.success && response.error)
    log()->warn("Browser command failed agent_id={} error={}", agent_id, *response.error);
  co_return response;
}

asio::awaitable<std::expected<BrowserMode, std::string>> BrowserManager::ensure_mode(std::string agent_id,
                                                                                    BrowserMode mode) {
  auto held = co_await acquire(agent_id, mode);
  if (!held) co_return std::unexpected(held.error());
  co_return mode;
}

asio::awaitable<std::optional<BrowserMode>> BrowserManager::session_mode(std::string agent_id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(agent_id);
    if (it == sessions_.end()) co_return std::nullopt;
    slot = it->second;
  }
  auto guard = co_await base::AsyncMutex::lock(slot->mu);
  if (slot->dead || !slot->page) co_return std::nullopt;
  co_return slot->page->mode();
}

void BrowserManager::close_session(const std::string& agent_id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(agent_id);
    if (it == sessions_.end()) return;
    slot = std::move(it->second);
    sessions_.erase(it);
  }
  slot->dead = true;
  log()->info("Browser session closed agent_id={}", agent_id);
}

bool BrowserManager::has_session(const std::string& agent_id) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(agent_id);
}

std::size_t BrowserManager::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t BrowserManager::close_idle_sessions() {
  if (config_.idle_timeout_secs == 0) return 0;
  const auto now = clock_().time_since_epoch().count();
  const auto limit =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(config_.idle_timeout_secs))
          .count();
  std::vector<std::string> idle;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, slot] : sessions_) {
      // A session that is opening or running a command is in use, not idle.
      auto busy = base::AsyncMutex::try_lock(slot->mu);
      if (!busy || !slot->page) continue;
      if (now - slot->last_used.load() > limit) idle.push_back(id);
    }
  }
  for (const auto& id : idle) {
    log()->info("Browser session idle, closing agent_id={}", id);
    close_session(id);
  }
  return idle.size();
}

void BrowserManager::close_all() {
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, slot] : all) slot->dead = true;
}

}  // namespace kestovan::runtime::browser
