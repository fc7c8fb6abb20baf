#include "support/fake_chat/messenger.hpp"

#include <nlohmann/json.hpp>

namespace kestovan::test {

namespace {
const char* kBadToken = R"({"error":{"message":"Invalid OAuth access token.","type":"OAuthException","code":190}})";
}

FakeMessenger::FakeMessenger(std::string page_token) {
  const std::string query = "access_token=" + page_token;
  platform_.server().handle("GET", "/v18.0/me", [query](const RecordedRequest& r) {
    if (r.query != query) return ScriptedResponse::json(400, kBadToken);
    return ScriptedResponse::json(200, R"({"name":"Kestovan Page","id":"1234"})");
  });
  platform_.server().handle("POST", "/v18.0/me/messages", [this, query](const RecordedRequest& r) {
    if (r.query != query) return ScriptedResponse::json(400, kBadToken);
    if (auto refused = refusals_.next()) return *refused;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("message")) {
      const auto& m = j["message"];
      std::string text = m.contains("text") ? m.value("text", "") : m["attachment"]["payload"].value("url", "");
      platform_.record_sent(SentMessage{"messenger", j["recipient"].value("id", ""), std::move(text), "", r});
    }
    return ScriptedResponse::json(200, R"({"recipient_id":"1","message_id":"mid.1"})");
  });
}

}  // namespace kestovan::test
