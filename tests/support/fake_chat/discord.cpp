#include "support/fake_chat/discord.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeDiscord::FakeDiscord(FakeChatPlatform& platform, unsigned heartbeat_ms)
    : platform_(platform), heartbeat_ms_(heartbeat_ms) {
  auto& server = platform_.server();
  server.replace("GET", "/api/v10/gateway/bot",
                 ScriptedResponse::json(200, json{{"url", platform_.ws_url() + "/gateway"}}.dump()));
  WebSocketRoute route;
  route.on_open = [this](WsTestConnection& ws) {
    ws.send_text(json{{"op", 10}, {"s", nullptr}, {"d", {{"heartbeat_interval", heartbeat_ms_}}}}.dump());
  };
  route.on_frame = [this](WsTestConnection& ws, const WsFrame& frame) {
    auto p = json::parse(frame.data, nullptr, false);
    if (!p.is_object()) return;
    const int op = p.value("op", -1);
    if (op == 1 && acks_) ws.send_text(json{{"op", 11}}.dump());
    if (op == 2) {
      json d = {{"user", {{"id", kBotId}, {"username", "kestovan"}}},
                {"session_id", kSessionId},
                {"resume_gateway_url", platform_.ws_url() + "/resume"}};
      ws.send_text(json{{"op", 0}, {"t", "READY"}, {"s", ++seq_}, {"d", d}}.dump());
    }
    if (op == 6) ws.send_text(json{{"op", 0}, {"t", "RESUMED"}, {"s", ++seq_}, {"d", nullptr}}.dump());
  };
  server.on_websocket("/gateway*", route);
  server.on_websocket("/resume*", route);
  server.handle("POST", "/api/v10/channels/*", [this](const RecordedRequest& req) {
    if (!req.path.ends_with("/messages")) return ScriptedResponse::json(204, "");
    {
      std::lock_guard lock(mu_);
      if (!refusals_.empty()) {
        const auto status = refusals_.front();
        refusals_.erase(refusals_.begin());
        return ScriptedResponse::json(status, R"({"message":"refused","code":0})");
      }
    }
    const auto prefix = std::string("/api/v10/channels/");
    const auto chat = req.path.substr(prefix.size(), req.path.size() - prefix.size() - std::string("/messages").size());
    auto body = json::parse(req.body, nullptr, false);
    platform_.record_sent({"discord", chat, body.is_object() ? body.value("content", "") : "", "", req});
    return ScriptedResponse::json(200, json{{"id", "m-sent"}, {"channel_id", chat}}.dump());
  });
}

bool FakeDiscord::dispatch(const std::string& event, json d) {
  auto c = connection(platform_.server().websockets().size() - 1);
  return c && c->send_text(json{{"op", 0}, {"t", event}, {"s", ++seq_}, {"d", std::move(d)}}.dump());
}

bool FakeDiscord::message_create(const std::string& channel, const std::string& author, const std::string& content,
                                 json extra) {
  json d = {{"id", "m-" + std::to_string(seq_ + 1)},
            {"channel_id", channel},
            {"author", {{"id", author}, {"username", "user-" + author}, {"discriminator", "0"}}},
            {"content", content},
            {"timestamp", "2026-01-02T03:04:05.000000+00:00"},
            {"mentions", json::array()}};
  d.update(extra);
  return dispatch("MESSAGE_CREATE", std::move(d));
}

bool FakeDiscord::send_op(int op, json d) {
  auto c = connection(platform_.server().websockets().size() - 1);
  return c && c->send_text(json{{"op", op}, {"s", nullptr}, {"d", std::move(d)}}.dump());
}

void FakeDiscord::refuse_next_post(unsigned status) {
  std::lock_guard lock(mu_);
  refusals_.push_back(status);
}

std::vector<json> FakeDiscord::payloads(std::size_t i) const {
  std::vector<json> out;
  auto c = connection(i);
  if (!c) return out;
  for (const auto& f : c->received()) out.push_back(json::parse(f.data, nullptr, false));
  return out;
}

std::shared_ptr<WsTestConnection> FakeDiscord::connection(std::size_t i) const {
  auto all = platform_.server().websockets();
  return i < all.size() ? all[i] : nullptr;
}

}  // namespace kestovan::test
