#include "support/fake_chat/pumble.hpp"

#include <nlohmann/json.hpp>

namespace kestovan::test {

FakePumble::FakePumble(std::string token) {
  const std::string bearer = "Bearer " + token;
  platform_.server().handle("GET", "/v1/auth.test", [bearer](const RecordedRequest& r) {
    if (r.header("Authorization") != bearer) return ScriptedResponse::json(401, R"({"error":"invalid token"})");
    return ScriptedResponse::json(200, R"({"user_id":"BOT1","workspace_id":"W1"})");
  });
  platform_.server().handle("POST", "/v1/messages", [this, bearer](const RecordedRequest& r) {
    if (r.header("Authorization") != bearer) return ScriptedResponse::json(401, R"({"error":"invalid token"})");
    if (auto refused = refusals_.next()) return *refused;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    platform_.record_sent(
        SentMessage{"pumble", j.value("channel", ""), j.value("text", ""), j.value("thread_ts", ""), r});
    return ScriptedResponse::json(200, R"({"id":"msg1"})");
  });
}

FakeFlock::FakeFlock(std::string token) {
  platform_.server().handle("GET", "/v2/users.getInfo", [query = "token=" + token](const RecordedRequest& r) {
    if (r.query != query) return ScriptedResponse::json(401, R"({"error":"InvalidToken"})");
    return ScriptedResponse::json(200, R"({"userId":"u:bot1","firstName":"Kestovan"})");
  });
  platform_.server().handle("POST", "/v2/chat.sendMessage", [this, token](const RecordedRequest& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || j.value("token", "") != token)
      return ScriptedResponse::json(200, R"({"error":"InvalidToken"})");
    if (auto refused = refusals_.next()) return *refused;
    platform_.record_sent(SentMessage{"flock", j.value("to", ""), j.value("text", ""), "", r});
    return ScriptedResponse::json(200, R"({"uid":"1"})");
  });
}

}  // namespace kestovan::test
