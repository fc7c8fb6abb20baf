#include "support/fake_chat/whatsapp.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kestovan::test {

struct FakeWhatsApp::State {
  std::mutex mu;
  std::size_t calls = 0;
  std::map<std::size_t, ScriptedResponse> refused;

  std::optional<ScriptedResponse> next() {
    std::lock_guard lock(mu);
    auto it = refused.find(++calls);
    if (it == refused.end()) return std::nullopt;
    return it->second;
  }
};

FakeWhatsApp::FakeWhatsApp(std::string access_token, std::string gateway_token) : state_(std::make_shared<State>()) {
  platform_.server().handle("POST", "/v21.0/*", [this, bearer = "Bearer " + access_token](const RecordedRequest& r) {
    if (r.header("Authorization") != bearer)
      return ScriptedResponse::json(401, R"({"error":{"message":"Invalid OAuth access token.","code":190}})");
    if (auto refused = state_->next()) return *refused;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    std::string text;
    const std::string type = j.value("type", "");
    if (type == "text") text = j["text"].value("body", "");
    if (type == "image") text = j["image"].value("link", "");
    if (type == "document") text = j["document"].value("link", "");
    platform_.record_sent(SentMessage{"whatsapp", j.value("to", ""), std::move(text), "", r});
    return ScriptedResponse::json(200, R"({"messaging_product":"whatsapp","messages":[{"id":"wamid.1"}]})");
  });
  platform_.server().handle(
      "POST", "/message/send", [this, bearer = "Bearer " + gateway_token](const RecordedRequest& r) {
        if (r.header("Authorization") != bearer) return ScriptedResponse::json(401, R"({"error":"Unauthorized"})");
        if (auto refused = state_->next()) return *refused;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        // Like the real gateway: an empty "to" or "text" is refused.
        if (!j.is_object() || j.value("to", "").empty() || j.value("text", "").empty())
          return ScriptedResponse::json(400, R"({"error":"Missing \"to\" or \"text\" field"})");
        platform_.record_sent(SentMessage{"whatsapp-web", j.value("to", ""), j.value("text", ""), "", r});
        return ScriptedResponse::json(200, R"({"success":true,"message":"Sent"})");
      });
}

void FakeWhatsApp::refuse(std::size_t n, unsigned status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->refused[state_->calls + n] = ScriptedResponse::json(status, std::move(body));
}

}  // namespace kestovan::test
