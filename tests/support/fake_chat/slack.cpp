#include "support/fake_chat/slack.hpp"

namespace kestovan::test {

using nlohmann::json;

FakeSlack::FakeSlack(FakeChatPlatform& platform) : platform_(platform) {
  auto& server = platform_.server();
  server.replace("POST", "/api/auth.test",
                 ScriptedResponse::json(200, json{{"ok", true}, {"user_id", kBotId}, {"team", "T1"}}.dump()));
  server.handle("POST", "/api/apps.connections.open", [this](const RecordedRequest&) {
    return ScriptedResponse::json(200, json{{"ok", true}, {"url", platform_.ws_url() + "/link/?ticket=t1"}}.dump());
  });
  WebSocketRoute route;
  route.on_open = [](WsTestConnection& ws) { ws.send_text(json{{"type", "hello"}, {"num_connections", 1}}.dump()); };
  server.on_websocket("/link/*", route);
  server.handle("POST", "/api/chat.postMessage", [this](const RecordedRequest& req) {
    {
      std::lock_guard lock(mu_);
      if (!refusals_.empty()) {
        auto error = refusals_.front();
        refusals_.erase(refusals_.begin());
        return ScriptedResponse::json(200, json{{"ok", false}, {"error", error}}.dump());
      }
    }
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return ScriptedResponse::json(200, R"({"ok":false,"error":"invalid_json"})");
    platform_.record_sent(
        {"slack", body.value("channel", ""), body.value("text", ""), body.value("thread_ts", ""), req});
    return ScriptedResponse::json(200, json{{"ok", true}, {"ts", "1700000000.000200"}}.dump());
  });
}

std::string FakeSlack::inject_event(json event) {
  const auto id = "env-" + std::to_string(++envelopes_);
  auto c = connection(platform_.server().websockets().size() - 1);
  if (c) {
    c->send_text(json{{"type", "events_api"},
                      {"envelope_id", id},
                      {"payload", {{"type", "event_callback"}, {"event", std::move(event)}}}}
                     .dump());
  }
  return id;
}

void FakeSlack::refuse_next_post(std::string error) {
  std::lock_guard lock(mu_);
  refusals_.push_back(std::move(error));
}

std::shared_ptr<WsTestConnection> FakeSlack::connection(std::size_t i) const {
  auto all = platform_.server().websockets();
  return i < all.size() ? all[i] : nullptr;
}

}  // namespace kestovan::test
