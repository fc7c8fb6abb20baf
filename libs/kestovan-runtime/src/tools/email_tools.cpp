// E-mail through a connected MCP e-mail server (a Gmail, Outlook or other e-mail integration):
// the tools choose the server, call its tool and shape the answer. They speak no SMTP or IMAP;
// the e-mail channel stays reachable through channel_send to "email".
//
// The connection list's lock is held only to choose the server; the call runs after its
// release, since a connection takes concurrent calls and a slow mailbox must not hold up every
// other MCP user.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/service_tools.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "runtime_log.hpp"
#include "tools/mcp_list_guard.hpp"
#include "tools/service_tool_support.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace service_detail;

constexpr std::string_view kNoEmailSend =
    "No MCP email integration found. Configure an email channel or install an MCP email server (e.g., Gmail, "
    "Outlook).";
constexpr std::string_view kNoEmail =
    "No MCP email integration found. Configure an email channel or install an MCP email server.";
constexpr std::string_view kNoEmailDraft =
    "Draft creation requires an MCP email integration (Gmail, Outlook). Raw IMAP does not support drafts reliably.";

bool is_email_server(std::string_view name) {
  const std::string lower = base::utf8::to_lower(name);
  return lower.find("gmail") != std::string::npos || lower.find("outlook") != std::string::npos ||
         lower.find("email") != std::string::npos;
}

// The first e-mail server whose name contains the hint (case ignored), else the first one.
awaitable<std::optional<std::string>> choose_email_server(McpConnectionList& list,
                                                          const std::optional<std::string>& provider) {
  co_await list.lock();
  detail::McpListGuard held(list);
  std::vector<std::string> names;
  for (const auto& c : list.connections())
    if (auto name = c->server_name(); is_email_server(name)) names.push_back(std::move(name));
  if (names.empty()) co_return std::nullopt;
  if (provider) {
    const std::string hint = base::utf8::to_lower(*provider);
    for (const auto& name : names)
      if (base::utf8::to_lower(name).find(hint) != std::string::npos) co_return name;
  }
  co_return names.front();
}

// The first connection bearing exactly that name; the list may have changed since the choice.
awaitable<std::shared_ptr<McpConnection>> find_email_server(McpConnectionList& list, const std::string& name) {
  co_await list.lock();
  detail::McpListGuard held(list);
  auto it = std::ranges::find_if(list.connections(), [&](const auto& c) { return c->server_name() == name; });
  co_return it == list.connections().end() ? nullptr : *it;
}

struct EmailCall {
  std::string_view suffix;       // of the server's tool name
  std::string_view operation;    // in the failure text
  std::string_view unavailable;  // no e-mail server to call
};

struct EmailAnswer {
  std::string server;
  std::string text;
};

// Chooses the server, calls "{server}{suffix}" and gives the server's answer. A call that fails,
// or that the server itself flags as an error, fails the tool: nothing is reported as sent that
// was not.
awaitable<std::expected<EmailAnswer, std::string>> call_email_server(const std::shared_ptr<McpConnectionList>& mcp,
                                                                     const json& input, const EmailCall& call,
                                                                     json arguments) {
  if (!mcp) co_return std::unexpected(std::string(call.unavailable));
  auto provider = svc_text(input, "provider");
  auto server = co_await choose_email_server(*mcp, provider);
  if (!server) co_return std::unexpected(std::string(call.unavailable));
  auto connection = co_await find_email_server(*mcp, *server);
  if (!connection) co_return std::unexpected(std::string(call.unavailable));
  std::string tool = *server + std::string(call.suffix);
  auto answer = co_await connection->call_tool(std::move(tool), std::move(arguments));
  if (!answer) {
    log()->warn("MCP {} failed server={}: {}", call.operation, *server, answer.error());
    co_return std::unexpected(fmt::format("MCP {} failed: {}", call.operation, answer.error()));
  }
  co_return EmailAnswer{std::move(*server), std::move(*answer)};
}

constexpr EmailCall kEmailSendCall{"_send_email", "email send", kNoEmailSend};
constexpr EmailCall kEmailReadCall{"_read_emails", "email read", kNoEmail};
constexpr EmailCall kEmailSearchCall{"_search_emails", "email search", kNoEmail};
constexpr EmailCall kEmailReplyCall{"_reply_email", "email reply", kNoEmail};
constexpr EmailCall kEmailDraftCall{"_create_draft", "draft creation", kNoEmailDraft};

// The three members every outgoing letter needs, checked in this order.
struct Letter {
  std::string to, subject, body;
};
std::expected<Letter, std::string> read_letter(const json& input) {
  auto to = svc_text(input, "to");
  if (!to) return std::unexpected(svc_missing("to"));
  auto subject = svc_text(input, "subject");
  if (!subject) return std::unexpected(svc_missing("subject"));
  auto body = svc_text(input, "body");
  if (!body) return std::unexpected(svc_missing("body"));
  return Letter{std::move(*to), std::move(*subject), std::move(*body)};
}

json text_or_null(const json& input, const char* key) {
  auto v = svc_text(input, key);
  return v ? json(*v) : json(nullptr);
}

std::uint64_t email_limit(const json& input, std::uint64_t absent, std::uint64_t most) {
  const json* v = svc_member(input, "limit");
  auto n = v ? detail::non_negative_integer(*v) : std::nullopt;
  return n ? std::min(*n, most) : absent;
}

}  // namespace

awaitable<ToolOutcome> tool_email_send(json input, std::shared_ptr<McpConnectionList> mcp) {
  auto letter = read_letter(input);
  if (!letter) co_return std::unexpected(std::move(letter.error()));
  json arguments = {{"to", letter->to},
                    {"subject", letter->subject},
                    {"body", std::move(letter->body)},
                    {"cc", text_or_null(input, "cc")},
                    {"bcc", text_or_null(input, "bcc")}};
  auto answer = co_await call_email_server(mcp, input, kEmailSendCall, std::move(arguments));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json{{"method", "mcp"},
                 {"provider", answer->server},
                 {"status", "sent"},
                 {"subject", letter->subject},
                 {"to", letter->to}}
      .dump();
}

awaitable<ToolOutcome> tool_email_read(json input, std::shared_ptr<McpConnectionList> mcp) {
  const json* unread = svc_member(input, "unread_only");
  json arguments = {{"folder", svc_text(input, "folder").value_or("INBOX")},
                    {"from", text_or_null(input, "from")},
                    {"limit", email_limit(input, 10, 50)},
                    {"subject_contains", text_or_null(input, "subject_contains")},
                    {"unread_only", unread && unread->is_boolean() ? unread->get<bool>() : true}};
  auto answer = co_await call_email_server(mcp, input, kEmailReadCall, std::move(arguments));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->text);
}

awaitable<ToolOutcome> tool_email_search(json input, std::shared_ptr<McpConnectionList> mcp) {
  auto query = svc_text(input, "query");
  if (!query) co_return std::unexpected(svc_missing("query"));
  json arguments = {
      {"folder", text_or_null(input, "folder")}, {"limit", email_limit(input, 20, 100)}, {"query", std::move(*query)}};
  auto answer = co_await call_email_server(mcp, input, kEmailSearchCall, std::move(arguments));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->text);
}

awaitable<ToolOutcome> tool_email_reply(json input, std::shared_ptr<McpConnectionList> mcp) {
  auto message_id = svc_text(input, "message_id");
  if (!message_id) co_return std::unexpected(svc_missing("message_id"));
  auto body = svc_text(input, "body");
  if (!body) co_return std::unexpected(svc_missing("body"));
  const json* all = svc_member(input, "reply_all");
  const bool reply_all = all && all->is_boolean() && all->get<bool>();
  json arguments = {{"message_id", *message_id}, {"body", std::move(*body)}, {"reply_all", reply_all}};
  auto answer = co_await call_email_server(mcp, input, kEmailReplyCall, std::move(arguments));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json{{"message_id", *message_id},
                 {"method", "mcp"},
                 {"provider", answer->server},
                 {"reply_all", reply_all},
                 {"status", "sent"}}
      .dump();
}

awaitable<ToolOutcome> tool_email_draft(json input, std::shared_ptr<McpConnectionList> mcp) {
  auto letter = read_letter(input);
  if (!letter) co_return std::unexpected(std::move(letter.error()));
  json arguments = {{"to", std::move(letter->to)},
                    {"subject", std::move(letter->subject)},
                    {"body", std::move(letter->body)},
                    {"draft_id", text_or_null(input, "draft_id")}};
  auto answer = co_await call_email_server(mcp, input, kEmailDraftCall, std::move(arguments));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->text);
}

namespace {

template <awaitable<ToolOutcome> (*Body)(json, std::shared_ptr<McpConnectionList>)>
awaitable<ToolOutcome> route_email(const json& input, const DispatchContext& c) {
  auto connections = c.mcp_connections;
  auto out = co_await Body(input, std::move(connections));
  co_return out;
}

}  // namespace

void register_email_tools(ToolRoutingTable& table) {
  table.add("email_send", &route_email<&tool_email_send>);
  table.add("email_read", &route_email<&tool_email_read>);
  table.add("email_search", &route_email<&tool_email_search>);
  table.add("email_reply", &route_email<&tool_email_reply>);
  table.add("email_draft", &route_email<&tool_email_draft>);
}

}  // namespace kestovan::runtime::tools
