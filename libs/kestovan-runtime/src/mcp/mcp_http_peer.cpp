// A streamable HTTP MCP server: every request is one POST; the reply comes as a JSON body or
// as a server-sent event stream that carries it. The session id the server gives at
// initialisation goes with every later request.

#include <mutex>

#include "kestovan/base/http_client.hpp"
#include "mcp_peer.hpp"

namespace kestovan::runtime::mcp {

namespace asio = boost::asio;

namespace {

// The JSON-RPC messages of an event stream: the "data" lines of each event joined.
std::vector<nlohmann::json> sse_messages(std::string_view body) {
  std::vector<nlohmann::json> out;
  std::string data;
  auto flush = [&] {
    if (data.empty()) return;
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
    data.clear();
  };
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data += line;
    }
  }
  flush();
  return out;
}

class HttpPeer final : public McpPeer {
 public:
  HttpPeer(std::string url, std::vector<std::pair<std::string, std::string>> headers)
      : url_(std::move(url)), headers_(std::move(headers)) {}

  asio::awaitable<std::expected<nlohmann::json, PeerError>> request(std::string method, nlohmann::json params,
                                                                    std::chrono::milliseconds timeout) override {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++next_id_;
    }
    nlohmann::json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
    if (!params.is_null()) msg["params"] = std::move(params);
    auto sent = co_await post(msg, timeout);
    if (!sent) co_return std::unexpected(sent.error());
    const base::HttpResponse& resp = *sent;
    const std::string_view type = resp.header("content-type").value_or("");
    std::vector<nlohmann::json> messages;
    if (type.find("text/event-stream") != std::string_view::npos) {
      messages = sse_messages(resp.body);
    } else {
      auto j = nlohmann::json::parse(resp.body, nullptr, false);
      if (j.is_array())
        for (auto& m : j) messages.push_back(std::move(m));
      else if (!j.is_discarded())
        messages.push_back(std::move(j));
    }
    for (const auto& m : messages) {
      if (!m.is_object() || m.contains("method")) continue;
      auto mid = m.find("id");
      if (mid == m.end() || *mid != id) continue;
      if (auto e = m.find("error"); e != m.end()) co_return std::unexpected(PeerError{false, rpc_error_text(*e)});
      if (auto r = m.find("result"); r != m.end()) co_return *r;
    }
    co_return std::unexpected(PeerError{false, "no reply to request " + std::to_string(id)});
  }

  asio::awaitable<void> notify(std::string method, nlohmann::json params) override {
    nlohmann::json msg = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
    if (!params.is_null()) msg["params"] = std::move(params);
    (void)co_await post(msg, std::chrono::seconds(30));
  }

 private:
  asio::awaitable<std::expected<base::HttpResponse, PeerError>> post(const nlohmann::json& msg,
                                                                     std::chrono::milliseconds timeout) {
    base::HttpRequest req = base::HttpRequest::post_json(url_, msg.dump());
    req.header("Accept", "application/json, text/event-stream");
    for (const auto& [name, value] : headers_) req.header(name, value, true);
    {
      std::lock_guard lock(mutex_);
      if (!session_.empty()) req.header("Mcp-Session-Id", session_, true);
      if (!protocol_.empty()) req.header("MCP-Protocol-Version", protocol_);
    }
    req.timeout = timeout;
    std::string body;
    bool too_large = false;
    auto result = co_await client_.send_streaming(std::move(req), [&](std::string_view chunk) {
      if (body.size() + chunk.size() > kMaxMessageBytes) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    });
    if (too_large) co_return std::unexpected(PeerError{false, "reply larger than 64 MiB"});
    if (!result)
      co_return std::unexpected(PeerError{result.error().kind == base::HttpErrorKind::Timeout, result.error().message});
    if (!result->is_success())
      co_return std::unexpected(PeerError{false, "HTTP " + std::to_string(result->status) + " " + result->reason});
    if (auto sid = result->header("mcp-session-id")) {
      std::lock_guard lock(mutex_);
      session_ = std::string(*sid);
      protocol_ = "2025-03-26";
    }
    result->body = std::move(body);
    co_return std::move(*result);
  }

  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  base::HttpClient client_;
  std::mutex mutex_;
  std::int64_t next_id_ = 0;
  std::string session_;
  std::string protocol_;
};

}  // namespace

std::shared_ptr<McpPeer> make_http_peer(std::string url, std::vector<std::pair<std::string, std::string>> headers) {
  return std::make_shared<HttpPeer>(std::move(url), std::move(headers));
}

}  // namespace kestovan::runtime::mcp
