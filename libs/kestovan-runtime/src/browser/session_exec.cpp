// Running one browser command on a session's page.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/page_scripts.hpp"
#include "browser/quoted.hpp"
#include "browser/session.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::browser {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr int kLoadPolls = 150;
constexpr std::chrono::milliseconds kPollPause{200};
// How long an action has to show that it started a navigation, and how long that one may take
// to commit once it has.
constexpr std::chrono::milliseconds kSettlePause{500};
constexpr std::chrono::milliseconds kNavigationLimit{30'000};
constexpr std::chrono::milliseconds kEventPoll{20};
constexpr std::uint64_t kWaitCapMs = 60'000;

asio::awaitable<void> session_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A script's JSON text parsed; the text itself when it does not parse; other values unchanged.
json parsed_value(json v) {
  if (!v.is_string()) return v;
  json p = json::parse(v.get<std::string>(), nullptr, false);
  return p.is_discarded() ? v : p;
}

bool reports_failure(const json& r) {
  if (!r.is_object()) return false;
  auto s = r.find("success");
  return s != r.end() && s->is_boolean() && !s->get<bool>();
}

std::optional<std::string> str_member(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void PageLoadEvents::set_main_frame(std::string id) {
  std::lock_guard lock(mu_);
  main_frame_ = std::move(id);
}

void PageLoadEvents::observe(const json& event) {
  const auto method = event.value("method", std::string());
  if (!method.starts_with("Page.")) return;
  const json* params = event.contains("params") && event["params"].is_object() ? &event["params"] : nullptr;
  if (!params) return;
  std::string frame;
  if (method == "Page.frameNavigated") {
    const json& f = (*params).value("frame", json::object());
    if (!f.is_object() || f.contains("parentId")) return;
    frame = f.value("id", std::string());
  } else {
    frame = params->value("frameId", std::string());
  }
  const bool starts = method == "Page.frameStartedLoading" || method == "Page.frameRequestedNavigation";
  const bool settles = method == "Page.frameNavigated" || method == "Page.navigatedWithinDocument" ||
                       method == "Page.frameStoppedLoading";
  if (!starts && !settles) return;
  std::lock_guard lock(mu_);
  if (!main_frame_.empty() && frame != main_frame_) return;
  (starts ? counts_.started : counts_.settled) = ++counts_.seen;
}

PageLoadEvents::Counts PageLoadEvents::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

asio::awaitable<void> BrowserSession::settle_after(PageLoadEvents::Counts before) {
  const auto begun = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = load_events->counts();
    const bool navigating = now.started > before.seen;
    // Settled after the latest start, or (no start seen) at all since the action.
    if (now.settled > std::max(before.seen, now.started)) break;
    const auto limit = navigating ? kNavigationLimit : kSettlePause;
    if (std::chrono::steady_clock::now() - begun >= limit) break;
    co_await session_pause(kEventPoll);
  }
  co_await wait_for_load();
}

std::string normalize_js_for_eval(std::string_view code) {
  std::string t(base::utf8::trim(code));
  if (t.starts_with("(function") || t.starts_with("(() =>") || t.starts_with("(async ")) return t;
  int depth = 0;
  bool hit = false;
  for (std::size_t i = 0; i < t.size() && !hit; ++i) {
    const char c = t[i];
    if (c == '{') ++depth;
    else if (c == '}') depth = depth > 0 ? depth - 1 : 0;
    else if (c == 'r' && depth == 0) {
      std::string_view rest(t.data() + i, t.size() - i);
      if (rest.starts_with("return ") || rest.starts_with("return;") || rest == "return") hit = true;
    }
  }
  if (!hit) return t;
  return "(function() { " + t + " })()";
}

asio::awaitable<void> BrowserSession::wait_for_load() {
  for (int poll = 0; poll < kLoadPolls; ++poll) {
    std::string probe = "document.readyState";
    auto r = co_await cdp_.run_js(std::move(probe));
    if (r && r->is_string() && (*r == "interactive" || *r == "complete")) co_return;
    co_await session_pause(kPollPause);
  }
}

asio::awaitable<std::expected<json, std::string>> BrowserSession::page_info() {
  std::string title_js = "JSON.stringify({title: document.title, url: location.href})";
  auto info = co_await cdp_.run_js(std::move(title_js));
  if (!info) co_return std::unexpected(info.error());
  json parsed = parsed_value(std::move(*info));
  std::string readable_js(scripts::kReadableContent);
  auto content = co_await cdp_.run_js(std::move(readable_js));
  json readable = content ? parsed_value(std::move(*content)) : json(nullptr);
  json out = json::object();
  out["title"] = parsed.is_object() && parsed.contains("title") ? parsed["title"] : json(nullptr);
  out["url"] = parsed.is_object() && parsed.contains("url") ? parsed["url"] : json(nullptr);
  out["content"] = str_member(readable, "content").value_or("");
  co_return out;
}

asio::awaitable<BrowserResponse> BrowserSession::execute(BrowserCommand command) {
  last_activity_ = std::chrono::steady_clock::now();
  BrowserResponse r = co_await std::visit(
      [this](auto& c) -> asio::awaitable<BrowserResponse> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Navigate>) return cmd_navigate(std::move(c.url));
        else if constexpr (std::is_same_v<C, Back>) return cmd_back();
        else if constexpr (std::is_same_v<C, Scroll>) return cmd_scroll(std::move(c.direction), c.amount);
        else if constexpr (std::is_same_v<C, RunJs>) return cmd_run_js(std::move(c.expression));
        else if constexpr (std::is_same_v<C, Screenshot>) return cmd_screenshot();
        else if constexpr (std::is_same_v<C, ReadPage>) return cmd_read(false);
        else if constexpr (std::is_same_v<C, Snapshot>) return cmd_read(true);
        else if constexpr (std::is_same_v<C, Click>) return cmd_click(false, std::move(c.selector));
        else if constexpr (std::is_same_v<C, ClickText>) return cmd_click(true, std::move(c.text));
        else if constexpr (std::is_same_v<C, Type>) return cmd_fill(false, std::move(c.selector), std::move(c.text));
        else if constexpr (std::is_same_v<C, Fill>) return cmd_fill(true, std::move(c.field), std::move(c.value));
        else if constexpr (std::is_same_v<C, Wait>) return cmd_wait(std::move(c.selector), c.timeout_ms);
        else return []() -> asio::awaitable<BrowserResponse> { co_return BrowserResponse::ok(json{{"closed", true}}); }();
      },
      command);
  co_return r;
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_navigate(std::string url) {
  std::string method = "Page.navigate";
  json params = {{"url", std::move(url)}};
  auto nav = co_await cdp_.send(std::move(method), std::move(params));
  if (!nav) co_return BrowserResponse::fail("Navigate failed: " + nav.error());
  co_await wait_for_load();
  auto info = co_await page_info();
  if (!info) co_return BrowserResponse::fail("Navigate succeeded but page info failed: " + info.error());
  co_return BrowserResponse::ok(std::move(*info));
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_back() {
  const auto before = load_events->counts();
  std::string back_js = "history.back(); 'ok'";
  auto r = co_await cdp_.run_js(std::move(back_js));
  if (!r) co_return BrowserResponse::fail("Back failed: " + r.error());
  co_await settle_after(before);
  auto info = co_await page_info();
  if (!info) co_return BrowserResponse::fail("Back succeeded but page info failed: " + info.error());
  co_return BrowserResponse::ok(std::move(*info));
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_scroll(std::string direction, std::int32_t amount) {
  // Negation wraps in 32 bits: the smallest value stays as it is.
  const auto neg = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(amount));
  std::int32_t x = 0, y = amount;
  if (direction == "up") y = neg;
  else if (direction == "left") { x = neg; y = 0; }
  else if (direction == "right") { x = amount; y = 0; }
  std::string scroll_js =
      fmt::format("window.scrollBy({}, {}); JSON.stringify({{scrollX: window.scrollX, scrollY: window.scrollY}})", x, y);
  auto r = co_await cdp_.run_js(std::move(scroll_js));
  if (!r) co_return BrowserResponse::fail("Scroll failed: " + r.error());
  co_return BrowserResponse::ok(parsed_value(std::move(*r)));
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_run_js(std::string expression) {
  std::string code = normalize_js_for_eval(expression);
  auto r = co_await cdp_.run_js(std::move(code));
  if (!r) {
    const bool note = r.error().find("Uncaught") != std::string::npos || r.error().find("SyntaxError") != std::string::npos;
    co_return BrowserResponse::fail(
        "JS execution failed: " + r.error() + "." +
        (note ? " Note: browser_run_js uses Runtime.evaluate which requires a value expression. Use (function() { ... "
                "})() syntax for multi-statement code with return values — top-level `return` is not valid here."
              : ""));
  }
  co_return BrowserResponse::ok(json{{"result", std::move(*r)}});
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_screenshot() {
  std::string method = "Page.captureScreenshot";
  json params = {{"format", "png"}};
  auto shot = co_await cdp_.send(std::move(method), std::move(params));
  if (!shot) co_return BrowserResponse::fail("Screenshot failed: " + shot.error());
  std::string image = str_member(*shot, "data").value_or("");
  std::string href_js = "location.href";
  auto href = co_await cdp_.run_js(std::move(href_js));
  std::string url = href && href->is_string() ? href->get<std::string>() : "";
  co_return BrowserResponse::ok(json{{"format", "png"}, {"image_base64", std::move(image)}, {"url", std::move(url)}});
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_read(bool snapshot) {
  std::string script(snapshot ? scripts::kSnapshot : scripts::kReadableContent);
  auto r = co_await cdp_.run_js(std::move(script));
  if (!r) {
    if (snapshot) co_return BrowserResponse::fail("Snapshot failed: " + r.error() + ". Try browser_read_page as a fallback.");
    co_return BrowserResponse::fail("ReadPage failed: " + r.error() +
                                    ". The page may be navigating or the browser session may have dropped. Try "
                                    "browser_session_status to check session state, or browser_navigate to re-open the "
                                    "page.");
  }
  co_return BrowserResponse::ok(parsed_value(std::move(*r)));
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_click(bool by_text, std::string target) {
  const auto before = load_events->counts();
  std::string script = by_text ? scripts::click_text(target) : scripts::click(target);
  auto r = co_await cdp_.run_js(std::move(script));
  if (!r) {
    co_return BrowserResponse::fail(
        by_text ? "Click by text failed (CDP error): " + r.error() + ". Try browser_read_page to check page state."
                : "Click failed (CDP error): " + r.error() +
                      ". The page may be navigating or the session may have dropped. Try browser_read_page to check "
                      "page state.");
  }
  json result = parsed_value(std::move(*r));
  if (reports_failure(result)) {
    std::string err = str_member(result, by_text ? "error" : "error").value_or(by_text ? "Click by text failed" : "Click failed");
    if (!by_text) {
      if (auto hint = str_member(result, "hint")) err += "\n" + *hint;
      if (auto url = str_member(result, "url"))
        err += fmt::format("\nPage: {} (readyState: {})", *url, str_member(result, "readyState").value_or("unknown"));
    } else if (auto it = result.find("availableClickable"); it != result.end() && it->is_array()) {
      std::vector<std::string> texts;
      for (const auto& e : *it) {
        if (texts.size() == 10) break;
        if (e.is_string()) texts.push_back(quoted_form(e.get<std::string>()));
      }
      if (!texts.empty()) err += fmt::format("\nAvailable clickable elements: [{}]", fmt::join(texts, ", "));
    }
    co_return BrowserResponse::fail(std::move(err));
  }
  co_await settle_after(before);
  auto info = co_await page_info();
  co_return BrowserResponse::ok(info ? std::move(*info) : std::move(result));
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_fill(bool is_fill, std::string field, std::string value) {
  std::string script = is_fill ? scripts::fill(field, value) : scripts::type(field, value);
  auto r = co_await cdp_.run_js(std::move(script));
  if (!r) {
    co_return BrowserResponse::fail(
        is_fill ? "Fill failed (CDP error): " + r.error() + ". Try browser_snapshot to see available fields."
                : "Type failed (CDP error): " + r.error() + ". The page may be navigating. Try browser_read_page to check "
                                                            "page state.");
  }
  json result = parsed_value(std::move(*r));
  if (!reports_failure(result)) co_return BrowserResponse::ok(std::move(result));
  std::string err = str_member(result, "error").value_or(is_fill ? "Fill failed" : "Type failed");
  if (auto hint = str_member(result, "hint")) err += "\n" + *hint;
  if (is_fill) {
    if (auto it = result.find("availableFields"); it != result.end() && it->is_array()) {
      std::vector<std::string> fields;
      for (const auto& f : *it) {
        if (fields.size() == 8) break;
        fields.push_back(fmt::format("{}[name={} id={} placeholder={}]", str_member(f, "tag").value_or("?"),
                                     quoted_form(str_member(f, "name").value_or("")),
                                     quoted_form(str_member(f, "id").value_or("")),
                                     quoted_form(str_member(f, "placeholder").value_or(""))));
      }
      if (!fields.empty()) err += "\nFields on page: " + fmt::format("{}", fmt::join(fields, ", "));
    }
  }
  co_return BrowserResponse::fail(std::move(err));
}

asio::awaitable<BrowserResponse> BrowserSession::cmd_wait(std::string selector, std::uint64_t timeout_ms) {
  const std::uint64_t limit = std::min(timeout_ms, kWaitCapMs);
  const std::uint64_t polls = std::max<std::uint64_t>(1, limit / 200);
  const std::string probe = scripts::wait_probe(selector);
  for (std::uint64_t i = 1;; ++i) {
    std::string probe_copy = probe;
    auto r = co_await cdp_.run_js(std::move(probe_copy));
    if (r) {
      if (r->is_object() && r->value("found", json(false)) == json(true)) co_return BrowserResponse::ok(std::move(*r));
      if (r->is_string()) {
        const auto& s = r->get_ref<const std::string&>();
        if (s.find("\"found\":true") != std::string::npos || s.find("\"found\": true") != std::string::npos) {
          json p = json::parse(s, nullptr, false);
          co_return BrowserResponse::ok(p.is_discarded() ? json{{"found", true}, {"selector", selector}} : std::move(p));
        }
      }
    }
    co_await session_pause(kPollPause);
    if (i >= polls) break;
  }
  std::string state_js = scripts::wait_page_state(selector);
  auto state = co_await cdp_.run_js(std::move(state_js));
  std::string page_state = state && state->is_string() ? state->get<std::string>() : "";
  std::string err = fmt::format("Timed out waiting for selector: {} ({}ms)", selector, limit);
  if (!page_state.empty()) err += "\nPage state: " + page_state;
  err += "\nTip: use browser_snapshot to see available elements, or try a different selector strategy (name, label, "
         "data-testid).";
  co_return BrowserResponse::fail(std::move(err));
}

}  // namespace kestovan::runtime::browser
