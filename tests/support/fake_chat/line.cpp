#include "support/fake_chat/line.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kestovan::test {

struct FakeLine::Refusals {
  std::mutex mu;
  std::size_t pushes = 0;
  std::map<std::size_t, ScriptedResponse> refused;
};

FakeLine::FakeLine(std::string token, std::string bot_name)
    : token_(std::move(token)), refusals_(std::make_shared<Refusals>()) {
  const std::string bearer = "Bearer " + token_;
  bot_info(200, nlohmann::json{{"userId", "Ubot"}, {"displayName", bot_name}}.dump());
  platform_.server().handle("POST", "/v2/bot/message/push", [this, bearer](const RecordedRequest& r) {
    if (r.header("Authorization") != bearer)
      return ScriptedResponse::json(401, R"({"message":"Authentication failed"})");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("to") || !body["messages"].is_array() || body["messages"].size() != 1)
      return ScriptedResponse::json(400, R"({"message":"The request body has errors"})");
    {
      std::lock_guard lock(refusals_->mu);
      auto n = ++refusals_->pushes;
      if (auto it = refusals_->refused.find(n); it != refusals_->refused.end()) return it->second;
    }
    const auto& m = body["messages"][0];
    std::string text = m.value("type", "") == "text" ? m.value("text", "") : m.value("originalContentUrl", "");
    platform_.record_sent(SentMessage{"line", body["to"].get<std::string>(), std::move(text), "", r});
    return ScriptedResponse::json(200, "{}");
  });
}

void FakeLine::refuse_push(std::size_t n, unsigned status, std::string body) {
  std::lock_guard lock(refusals_->mu);
  refusals_->refused[refusals_->pushes + n] = ScriptedResponse::json(status, std::move(body));
}

void FakeLine::bot_info(unsigned status, std::string body) {
  const std::string bearer = "Bearer " + token_;
  platform_.server().handle("GET", "/v2/bot/info", [bearer, status, body](const RecordedRequest& r) {
    if (r.header("Authorization") != bearer)
      return ScriptedResponse::json(401, R"({"message":"Authentication failed"})");
    return ScriptedResponse::json(status, body);
  });
}

std::string FakeLine::sign(std::string_view channel_secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), channel_secret.data(), static_cast<int>(channel_secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string FakeLine::text_event(std::string_view text, std::string_view source_json, std::string_view message_id,
                                 std::string_view reply_token) {
  nlohmann::json event = {{"type", "message"},
                          {"timestamp", 1700000000000},
                          {"message", {{"type", "text"}, {"id", message_id}, {"text", text}}},
                          {"source", nlohmann::json::parse(source_json)}};
  if (!reply_token.empty()) event["replyToken"] = reply_token;
  return nlohmann::json{{"destination", "Ubot"}, {"events", nlohmann::json::array({event})}}.dump();
}

}  // namespace kestovan::test
