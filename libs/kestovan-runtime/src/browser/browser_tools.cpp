// The fifteen browser tools: input read, one command sent through the manager, the response
// turned into text for the model. Page text and script answers go back fenced as untrusted.

#include <fstream>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "browser/quoted.hpp"
#include "kestovan/runtime/browser/browser.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "kestovan/runtime/web/web_content.hpp"

namespace kestovan::runtime::browser {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::optional<std::string> input_str(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> data_str(const BrowserResponse& r, const char* key) {
  if (!r.data || !r.data->is_object()) return std::nullopt;
  auto it = r.data->find(key);
  if (it == r.data->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The text a failed command gives: its error, else the tool's own.
std::string failure_text(const BrowserResponse& r, std::string_view fallback) {
  return r.error ? *r.error : std::string(fallback);
}

using Sent = std::expected<BrowserResponse, std::string>;

asio::awaitable<Sent> send_plain(BrowserManager& m, const std::string& agent, BrowserCommand cmd) {
  auto r = co_await m.send_command(agent, std::move(cmd), std::nullopt);
  co_return r;
}

}  // namespace

ToolAwait tool_browser_navigate(const json& input, BrowserManager& manager, const std::string& agent_id) {
  auto url = input_str(input, "url");
  if (!url) co_return std::unexpected(std::string("Missing 'url' parameter"));
  // The target is vetted before the browser sees it; the page guard vets every later request.
  const std::string checked = *url;
  auto allowed = manager.allowed_hosts();
  auto check = [checked, allowed] { return web::check_ssrf(checked, allowed); };
  auto verdict = co_await base::run_blocking(std::move(check));
  if (!verdict) co_return std::unexpected(verdict.error().message);
  if (!*verdict) co_return std::unexpected(verdict->error());
  auto mode = parse_mode_arg(input);
  if (!mode) co_return std::unexpected(mode.error());
  BrowserCommand cmd{std::in_place_type<Navigate>, *url};
  auto r = co_await manager.send_command(agent_id, std::move(cmd), *mode);
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Navigate failed"));
  const std::string title = data_str(*r, "title").value_or("(no title)");
  const std::string page_url = data_str(*r, "url").value_or(*url);
  const std::string content = data_str(*r, "content").value_or("");
  auto active = co_await manager.session_mode(agent_id);
  co_return fmt::format("Navigated to: {}\nTitle: {}\nBrowser mode: {}\n\n{}", page_url, title,
                        active ? as_str(*active) : "(none)", web::wrap_external_content(page_url, content));
}

ToolAwait tool_browser_back(const json&, BrowserManager& manager, const std::string& agent_id) {
  BrowserCommand cmd{std::in_place_type<Back>};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Back failed"));
  co_return fmt::format("Went back.\nPage: {}\nURL: {}", data_str(*r, "title").value_or("(no title)"),
                        data_str(*r, "url").value_or(""));
}

ToolAwait tool_browser_read_page(const json&, BrowserManager& manager, const std::string& agent_id) {
  BrowserCommand cmd{std::in_place_type<ReadPage>};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success)
    co_return std::unexpected(failure_text(*r, "ReadPage failed") +
                              "\nThe page may be mid-navigation or the browser session may have dropped. Try "
                              "browser_session_status to check, or browser_navigate to re-open the page.");
  const std::string url = data_str(*r, "url").value_or("");
  co_return fmt::format("Page: {}\nURL: {}\n\n{}", data_str(*r, "title").value_or("(no title)"), url,
                        web::wrap_external_content(url, data_str(*r, "content").value_or("")));
}

ToolAwait tool_browser_snapshot(const json&, BrowserManager& manager, const std::string& agent_id) {
  BrowserCommand cmd{std::in_place_type<Snapshot>};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Snapshot failed"));
  std::uint64_t count = 0;
  if (r->data && r->data->is_object()) {
    auto c = r->data->find("elementCount");
    if (c != r->data->end() && c->is_number_unsigned()) count = c->get<std::uint64_t>();
    else if (c != r->data->end() && c->is_number_integer() && c->get<std::int64_t>() >= 0)
      count = static_cast<std::uint64_t>(c->get<std::int64_t>());
  }
  const std::string url = data_str(*r, "url").value_or("");
  std::string out = fmt::format("Page: {}\nURL: {}\nInteractive elements: {}\n\n",
                                data_str(*r, "title").value_or("(no title)"), url, count);
  if (r->data && r->data->is_object()) {
    auto els = r->data->find("elements");
    if (els != r->data->end() && els->is_array()) {
      for (const auto& e : *els) {
        auto s = [&](const char* k) -> std::string {
          if (!e.is_object()) return {};
          auto it = e.find(k);
          return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string tag = e.is_object() && e.contains("tag") && e["tag"].is_string() ? s("tag") : "?";
        const std::string role = s("role"), type = s("type"), name = s("name"), text = s("text"), value = s("value");
        const std::string hint = s("selectorHint"), aria = s("ariaLabel"), placeholder = s("placeholder");
        const bool disabled = e.is_object() && e.contains("disabled") && e["disabled"] == json(true);
        std::string label = !aria.empty() ? aria : !text.empty() ? std::string(base::utf8::truncate(text, 50)) : placeholder;
        out += fmt::format("- <{}{}{}{}> {}{}{}", tag, role.empty() ? "" : " role=" + role,
                           type.empty() ? "" : " type=" + type, name.empty() ? "" : " name=" + quoted_form(name),
                           quoted_form(label), value.empty() ? "" : " value=" + quoted_form(value),
                           disabled ? " [disabled]" : "");
        if (!hint.empty()) out += "  \u2192 " + hint;
        out += "\n";
      }
    }
  }
  // Element texts come from the page: fenced like the page's content.
  co_return web::wrap_external_content(url, out);
}

ToolAwait tool_browser_run_js(const json& input, BrowserManager& manager, const std::string& agent_id) {
  auto expr = input_str(input, "expression");
  if (!expr) co_return std::unexpected(std::string("Missing 'expression' parameter"));
  BrowserCommand cmd{std::in_place_type<RunJs>, *expr};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "JS execution failed"));
  json result = nullptr;
  if (r->data && r->data->is_object() && r->data->contains("result")) result = (*r->data)["result"];
  // What the page answers is the page's: fenced as untrusted, with the page address as source.
  co_return web::wrap_external_content("browser_run_js", result.dump(2, ' ', false, json::error_handler_t::replace));
}

ToolAwait tool_browser_scroll(const json& input, BrowserManager& manager, const std::string& agent_id) {
  std::string direction = input_str(input, "direction").value_or("down");
  std::int64_t amount = 600;
  if (input.is_object()) {
    auto it = input.find("amount");
    if (it != input.end() && it->is_number_integer() && !it->is_number_unsigned()) amount = it->get<std::int64_t>();
    else if (it != input.end() && it->is_number_unsigned() &&
             it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      amount = static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  const auto amount32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(amount)));
  BrowserCommand cmd{std::in_place_type<Scroll>, direction, amount32};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Scroll failed"));
  auto member = [&](const char* k) {
    if (r->data && r->data->is_object() && r->data->contains(k)) return compact((*r->data)[k]);
    return std::string("null");
  };
  co_return fmt::format("Scrolled. Position: scrollX={}, scrollY={}", member("scrollX"), member("scrollY"));
}

ToolAwait tool_browser_click(const json& input, BrowserManager& manager, const std::string& agent_id) {
  auto sel = input_str(input, "selector");
  if (!sel) co_return std::unexpected(std::string("Missing 'selector' parameter"));
  BrowserCommand cmd{std::in_place_type<Click>, *sel};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Click failed"));
  co_return fmt::format("Clicked: {}\nPage: {}\nURL: {}", *sel, data_str(*r, "title").value_or("(no title)"),
                        data_str(*r, "url").value_or(""));
}

ToolAwait tool_browser_click_text(const json& input, BrowserManager& manager, const std::string& agent_id) {
  auto text = input_str(input, "text");
  if (!text) co_return std::unexpected(std::string("Missing 'text' parameter"));
  BrowserCommand cmd{std::in_place_type<ClickText>, *text};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Click by text failed"));
  co_return fmt::format("Clicked element with text: {}\nPage: {}\nURL: {}", *text,
                        data_str(*r, "title").value_or("(no title)"), data_str(*r, "url").value_or(""));
}

ToolAwait tool_browser_type(const json& input, BrowserManager& manager, const std::string& agent_id) {
  auto sel = input_str(input, "selector");
  if (!sel) co_return std::unexpected(std::string("Missing 'selector' parameter"));
  auto text = input_str(input, "text");
  if (!text) co_return std::unexpected(std::string("Missing 'text' parameter"));
  BrowserCommand cmd{std::in_place_type<Type>, *sel, *text};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Type failed"));
  co_return fmt::format("Typed into {}: {}", *sel, *text);
}

ToolAwait tool_browser_fill(const json& input, BrowserManager& manager, const std::string& agent_id) {
  auto field = input_str(input, "field");
  if (!field)
    co_return std::unexpected(std::string("Missing 'field' parameter (name, label, placeholder, testId, or CSS selector)"));
  auto value = input_str(input, "value");
  if (!value) co_return std::unexpected(std::string("Missing 'value' parameter"));
  BrowserCommand cmd{std::in_place_type<Fill>, *field, *value};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Fill failed"));
  co_return fmt::format("Filled field \"{}\" (matched by {}): {}", *field, data_str(*r, "strategy").value_or("unknown"),
                        *value);
}

ToolAwait tool_browser_wait(const json& input, BrowserManager& manager, const std::string& agent_id) {
  auto sel = input_str(input, "selector");
  if (!sel) co_return std::unexpected(std::string("Missing 'selector' parameter"));
  std::uint64_t timeout = 15000;
  if (input.is_object()) {
    auto it = input.find("timeout_ms");
    if (it != input.end() && it->is_number_unsigned()) timeout = it->get<std::uint64_t>();
    else if (it != input.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      timeout = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  BrowserCommand cmd{std::in_place_type<Wait>, *sel, timeout};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Wait timed out"));
  co_return "Element found: " + *sel;
}

ToolAwait tool_browser_screenshot(const json&, BrowserManager& manager, const std::string& agent_id,
                                  tools::GeneratedUploads* store) {
  BrowserCommand cmd{std::in_place_type<Screenshot>};
  auto r = co_await send_plain(manager, agent_id, std::move(cmd));
  if (!r) co_return std::unexpected(r.error());
  if (!r->success) co_return std::unexpected(failure_text(*r, "Screenshot failed"));
  const std::string image = data_str(*r, "image_base64").value_or("");
  const std::string url = data_str(*r, "url").value_or("");
  json links = json::array();
  if (!image.empty()) {
    if (auto bytes = base::base64_decode(image)) {
      if (store) {
        if (auto link = store->store("image/png", "screenshot.png", std::move(*bytes))) links.push_back(*link);
      } else {
        std::error_code ec;
        auto tmp = std::filesystem::temp_directory_path(ec);
        auto dir = (ec ? std::filesystem::path("/tmp") : tmp) / "duskwell_uploads";
        std::filesystem::create_directories(dir, ec);
        const std::string id = base::Uuid::v4().to_string();
        std::ofstream out(dir / id, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        out.close();
        if (out) links.push_back("/api/uploads/" + id);
      }
    }
  }
  co_return compact(json{{"image_urls", links}, {"screenshot", true}, {"url", url}});
}

ToolAwait tool_browser_session_start(const json& input, BrowserManager& manager, const std::string& agent_id) {
  auto mode = parse_mode_arg(input);
  if (!mode) co_return std::unexpected(mode.error());
  const BrowserMode want = mode->value_or(manager.effective_default_mode());
  auto r = co_await manager.ensure_mode(agent_id, want);
  if (!r) co_return std::unexpected(r.error());
  co_return fmt::format("Browser session ready (mode: {}). Use browser_navigate / browser_click / etc. to drive it.",
                        as_str(*r));
}

ToolAwait tool_browser_session_status(const json&, BrowserManager& manager, const std::string& agent_id) {
  auto active = co_await manager.session_mode(agent_id);
  auto path = find_chromium(manager.config());
  json modes = path ? json::array({"headless", "headed", "attach"}) : json::array({"attach"});
  co_return compact(json{{"active_mode", active ? std::string(as_str(*active)) : std::string("none")},
                         {"agent_id", agent_id},
                         {"attach_port", manager.config().attach_port},
                         {"available_modes", modes},
                         {"chromium_available", path.has_value()},
                         {"chromium_path", path ? json(base::utf8::escape_invalid(*path)) : json(nullptr)},
                         {"default_mode", as_str(manager.effective_default_mode())}});
}

ToolAwait tool_browser_close(const json&, BrowserManager& manager, const std::string& agent_id) {
  manager.close_session(agent_id);
  co_return std::string("Browser session closed.");
}

}  // namespace kestovan::runtime::browser
