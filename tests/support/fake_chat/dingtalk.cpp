#include "support/fake_chat/dingtalk.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace kestovan::test {

namespace {

std::string query_get(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string FakeDingTalk::sign(std::string_view secret, std::int64_t timestamp_ms) {
  const std::string data = std::to_string(timestamp_ms) + "\n" + std::string(secret);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len))));
  return out;
}

FakeDingTalk::FakeDingTalk(std::string access_token, std::string secret) {
  platform_.server().handle("POST", "/robot/send", [this, access_token, secret](const RecordedRequest& r) {
    if (query_get(r.query, "access_token") != access_token)
      return ScriptedResponse::json(200, R"({"errcode":300001,"errmsg":"token is not exist"})");
    const std::string stamp = query_get(r.query, "timestamp");
    if (stamp.empty() || percent_decode(query_get(r.query, "sign")) != sign(secret, std::stoll(stamp)))
      return ScriptedResponse::json(200, R"({"errcode":310000,"errmsg":"sign not match"})");
    if (auto refused = refusals_.next()) return *refused;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    platform_.record_sent(SentMessage{"dingtalk", access_token, j["text"].value("content", ""), "", r});
    return ScriptedResponse::json(200, R"({"errcode":0,"errmsg":"ok"})");
  });
}

}  // namespace kestovan::test
