#include "support/fake_chat/viber.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace kestovan::test {

FakeViber::FakeViber(std::string token) : token_(std::move(token)) {
  answer("/pa/get_account_info", 200, R"({"status":0,"status_message":"ok","id":"pa:1","name":"Kestovan Bot"})");
  answer("/pa/set_webhook", 200, R"({"status":0,"status_message":"ok","event_types":["message"]})");
  answer("/pa/send_message", 200, R"({"status":0,"status_message":"ok","message_token":5741311803571721087})");
}

void FakeViber::answer(const std::string& path, unsigned status, std::string body) {
  const std::string token = token_;
  platform_.server().handle("POST", path, [this, token, path, status, body](const RecordedRequest& r) {
    if (r.header("X-Viber-Auth-Token") != token)
      return ScriptedResponse::json(200, R"({"status":2,"status_message":"invalidAuthToken"})");
    if (path == "/pa/send_message" && status >= 200 && status < 300) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (j.is_object()) {
        std::string text = j.value("type", "") == "picture" ? j.value("media", "") : j.value("text", "");
        platform_.record_sent(SentMessage{"viber", j.value("receiver", ""), std::move(text), "", r});
      }
    }
    return ScriptedResponse::json(status, body);
  });
}

std::string FakeViber::sign(std::string_view token, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[mac[i] >> 4]);
    out.push_back(digits[mac[i] & 15]);
  }
  return out;
}

}  // namespace kestovan::test
