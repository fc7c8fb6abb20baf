#include "support/fake_chat/feishu.hpp"

#include <nlohmann/json.hpp>

namespace kestovan::test {

using nlohmann::json;

FakeFeishu::FakeFeishu(std::string app_id, std::string app_secret) {
  platform_.server().handle(
      "POST", "/open-apis/auth/v3/tenant_access_token/internal", [this, app_id, app_secret](const RecordedRequest& r) {
        auto j = json::parse(r.body, nullptr, false);
        if (!j.is_object() || j.value("app_id", "") != app_id || j.value("app_secret", "") != app_secret)
          return ScriptedResponse::json(200, R"({"code":10014,"msg":"app secret invalid"})");
        const auto n = ++token_requests_;
        json reply = {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-" + std::to_string(n)}};
        std::lock_guard lock(mu_);
        if (lifetime_) reply["expire"] = *lifetime_;
        auto answer = ScriptedResponse::json(200, reply.dump());
        answer.hold = gate_;
        return answer;
      });
  platform_.server().handle("GET", "/open-apis/bot/v3/info", [](const RecordedRequest& r) {
    if (!r.header("Authorization").value_or("").starts_with("Bearer t-"))
      return ScriptedResponse::json(401, R"({"code":99991663,"msg":"Invalid access token"})");
    return ScriptedResponse::json(200, R"({"code":0,"msg":"ok","bot":{"app_name":"Helper","open_id":"ou_bot"}})");
  });
  platform_.server().handle("POST", "/open-apis/im/v1/messages", [this](const RecordedRequest& r) {
    if (!r.header("Authorization").value_or("").starts_with("Bearer t-"))
      return ScriptedResponse::json(401, R"({"code":99991663,"msg":"Invalid access token"})");
    if (auto refused = refusals_.next()) return *refused;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || j.value("msg_type", "") != "text" || !j["content"].is_string())
      return ScriptedResponse::json(400, R"({"code":230001,"msg":"invalid message content"})");
    auto content = json::parse(j["content"].get<std::string>(), nullptr, false);
    if (!content.is_object() || content.size() != 1 || !content["text"].is_string())
      return ScriptedResponse::json(400, R"({"code":230001,"msg":"invalid message content"})");
    platform_.record_sent(SentMessage{"feishu", j.value("receive_id", ""), content["text"], "", r});
    return ScriptedResponse::json(200, R"({"code":0,"msg":"success","data":{"message_id":"om_sent"}})");
  });
  endpoint_answer(200, default_endpoint(120));
}

std::string FakeFeishu::default_endpoint(long ping_interval) const {
  return json{{"code", 0},
              {"msg", "ok"},
              {"data",
               {{"URL", platform_.ws_url() + "/ws?device_id=d1&service_id=5"},
                {"ClientConfig", {{"PingInterval", ping_interval}, {"ReconnectCount", -1}}}}}}
      .dump();
}

void FakeFeishu::endpoint_answer(unsigned status, std::string body) {
  platform_.server().replace("POST", "/callback/ws/endpoint", ScriptedResponse::json(status, std::move(body)));
}

void FakeFeishu::token_lifetime(std::optional<long> seconds) {
  std::lock_guard lock(mu_);
  lifetime_ = seconds;
}

void FakeFeishu::hold_tokens(std::shared_future<void> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

}  // namespace kestovan::test
